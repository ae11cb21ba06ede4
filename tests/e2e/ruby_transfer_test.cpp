// tav push ruby and tav download ruby against a recording server, with
// Debian's ruby as the oracle: `gem build` makes the gem that `gem push` and
// tav push send, and the legacy index is written by Ruby's Marshal.dump, so
// `gem fetch` and tav download choose from the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/peer.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using testutil::Gzip;

// Writes, for three gems of random versions (some only pre-releases, some
// on java), the legacy index files as RubyGems' indexer lays them out
// (specs, latest_specs, prerelease_specs, the quick gemspecs) and a small
// stand-in file per gem; prints "name platform version" for the version
// RubyGems itself takes as the newest (releases first, Gem::Version order).
constexpr char kIndexer[] = R"RUBY(
require "rubygems"
require "zlib"
require "fileutils"
dir, seed = ARGV[0], Integer(ARGV[1])
rng = Random.new(seed)
words = %w[a b beta rc pre alpha RC]
rand_version = lambda do |pre|
  parts = Array.new(rng.rand(1..4)) { rng.rand(0..3) == 0 ? "0" * rng.rand(1..2) : rng.rand(0..12).to_s }
  parts << words.sample(random: rng) + (rng.rand(0..1) == 0 ? "" : rng.rand(0..3).to_s) if pre
  parts << "0" if rng.rand(0..4) == 0
  parts.join(".")
end
release, prerelease, choices = [], [], []
{"pick" => [true, true], "onlypre" => [false, true], "other" => [true, false]}.each do |name, (rel, pre)|
  seen, entries = {}, []
  25.times do
    v = rand_version.call(pre && (!rel || rng.rand(0..2) == 0))
    platform = rng.rand(0..3) == 0 ? "java" : "ruby"
    key = [Gem::Version.new(v).canonical_segments, platform]
    next if seen[key]
    seen[key] = true
    entries << [name, Gem::Version.new(v), platform]
  end
  entries.each { |e| (e[1].prerelease? ? prerelease : release) << e }
  %w[ruby java].each do |plat|
    cands = entries.select { |e| e[2] == plat }
    next if cands.empty?
    rel_c = cands.reject { |e| e[1].prerelease? }
    choices << "#{name} #{plat} #{(rel_c.empty? ? cands : rel_c).max_by { |e| e[1] }[1]}"
  end
end
FileUtils.mkdir_p(File.join(dir, "quick/Marshal.4.8"))
FileUtils.mkdir_p(File.join(dir, "gems"))
latest = release.group_by { |e| [e[0], e[2]] }.map { |_, es| es.max_by { |e| e[1] } }
Zlib::GzipWriter.open(File.join(dir, "latest_specs.4.8.gz")) { |gz| gz.write(Marshal.dump(latest)) }
[[release, "specs.4.8.gz"], [prerelease, "prerelease_specs.4.8.gz"]].each do |list, file|
  Zlib::GzipWriter.open(File.join(dir, file)) { |gz| gz.write(Marshal.dump(list.shuffle(random: rng))) }
  list.each do |name, version, platform|
    spec = Gem::Specification.new do |s|
      s.name = name; s.version = version; s.platform = platform; s.summary = "x"; s.authors = ["t"]; s.files = []
    end
    File.binwrite(File.join(dir, "quick/Marshal.4.8", spec.full_name + ".gemspec.rz"), Gem.deflate(Marshal.dump(spec)))
    File.binwrite(File.join(dir, "gems", spec.full_name + ".gem"), "gem #{spec.full_name}\n")
  end
end
puts choices
)RUBY";

class RubyTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("gems", "RUBY");
    registry_ = srv_.URL();
    peers::ClientEnv(home_.path(), extra_env_);
    gem_ = peers::Which("gem");
    ruby_ = peers::Which("ruby");
    if (gem_.empty() || ruby_.empty()) TAV_PEER_MISSING() << "ruby is missing; run scripts/install-deps.sh --test";
  }
  std::string Prefix() const { return Cloud() ? "/alice/gems" : "/gems"; }
  testutil::RunResult Tool(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
                           const std::string& cwd = "") {
    auto all = Env();
    all.erase("TAVRIN_TOKEN");
    for (const auto& [k, v] : env) all[k] = v;
    return testutil::Run({.argv = std::move(argv), .env = all, .cwd = cwd, .timeout = std::chrono::minutes(1)});
  }
  // Serves the files below root at the repository's path; 404 for the rest.
  void Serve(const std::string& root) {
    srv_.Fallback([root, prefix = Prefix()](const httptest::Recorded& r) {
      std::string path = r.Path();
      if (path.rfind(prefix + "/", 0) != 0 || path.find("..") != std::string::npos) return httptest::Reply::Of(404);
      std::string file = root + path.substr(prefix.size());
      if (!std::filesystem::is_regular_file(file)) return httptest::Reply::Of(404);
      return httptest::Reply::Text(testutil::ReadFile(file));
    });
  }

  std::string gem_, ruby_;
  httptest::Server srv_;
};

// gem push and tav push ruby send the same request for a gem that gem build
// made: the route, the body, its type and the credential.
TEST_P(RubyTransfer, PushSendsWhatGemPushSends) {
  home_.Write("src/tiny.gemspec", R"(Gem::Specification.new do |s|
  s.name = "peer_tiny"; s.version = "1.0.0"; s.summary = "tiny test gem"
  s.authors = ["peerlab"]; s.files = ["lib/peer_tiny.rb"]; s.license = "MIT"
end
)");
  home_.Write("src/lib/peer_tiny.rb", "module PeerTiny; VALUE = 42; end\n");
  auto build = Tool({gem_, "build", "tiny.gemspec"}, {}, home_.Join("src"));
  ASSERT_EQ(build.exit_code, 0) << build.err << build.out;
  std::string gem = home_.Join("src/peer_tiny-1.0.0.gem");
  srv_.On(Prefix() + "/api/v1/gems", httptest::Reply::Text("Successfully registered gem: peer_tiny (1.0.0)"));

  std::string basic = "Basic " + peers::Base64("tavrin:" + token_);
  auto push = Tool({gem_, "push", gem, "--host", srv_.URL() + Prefix()}, {{"GEM_HOST_API_KEY", basic}});
  ASSERT_EQ(push.exit_code, 0) << push.err << push.out;
  auto tav = Tav({"push", "ruby", gem, "--repo", "gems", "--output", "json"});
  ASSERT_EQ(tav.exit_code, 0) << tav.err;
  EXPECT_EQ(tav.out,
            R"([{"format":"ruby","repo":"gems","name":"peer_tiny","version":"1.0.0","file":")" + gem + "\"}]\n");
  EXPECT_EQ(tav.out.find(token_), std::string::npos);

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& theirs = reqs[0];
  const auto& ours = reqs[1];
  EXPECT_EQ(ours.Method, "POST");
  EXPECT_EQ(ours.Method, theirs.Method);
  EXPECT_EQ(ours.Path(), Prefix() + "/api/v1/gems");
  EXPECT_EQ(ours.Path(), theirs.Path());
  EXPECT_EQ(ours.Body, testutil::ReadFile(gem));
  EXPECT_EQ(ours.Body, theirs.Body);
  EXPECT_EQ(ours.Header("Content-Type"), theirs.Header("Content-Type"));
  EXPECT_EQ(ours.Header("Content-Length"), theirs.Header("Content-Length"));
  EXPECT_EQ(ours.Header("Authorization"), basic);
  EXPECT_EQ(ours.Header("Authorization"), theirs.Header("Authorization"));

  // A refusal: the server's text, exit 1 with the credential sent.
  srv_.On(Prefix() + "/api/v1/gems",
          httptest::Reply::Text(R"({"msgId":"duplicateVersion","text":"peer_tiny 1.0.0 exists"})", 409)
              .With("Content-Type", "application/json"));
  auto again = Tav({"push", "ruby", gem, "--repo", "gems"});
  EXPECT_EQ(again.exit_code, 1) << again.err;
  EXPECT_THAT(again.err, HasSubstr("pushing " + gem + ": "));
  EXPECT_THAT(again.err, HasSubstr("peer_tiny 1.0.0 exists"));
}

// Ruby's Marshal.dump writes the legacy index of random versions; gem fetch
// and tav download ruby take the same gem from it, and so does RubyGems'
// own version order for the java platform, which gem fetch does not choose
// on this machine.
TEST_P(RubyTransfer, LegacyIndexChoiceAgreesWithRubyGems) {
  for (int seed : {7, 11, 23}) {
    std::string tree = home_.Join("tree-" + std::to_string(seed));
    home_.Write("indexer.rb", kIndexer);
    auto index = Tool({ruby_, home_.Join("indexer.rb"), tree, std::to_string(seed)});
    ASSERT_EQ(index.exit_code, 0) << index.err;
    Serve(tree);
    std::istringstream lines(index.out);
    std::string gem, platform, version;
    int checked = 0;
    while (lines >> gem >> platform >> version) {
      std::string dir = home_.Join("out-" + std::to_string(seed) + "-" + gem + "-" + platform);
      std::vector<std::string> args = {"download", "ruby", gem, "--repo", "gems", "--dir", dir};
      if (platform != "ruby") args.insert(args.end(), {"--platform", platform});
      auto dl = Tav(args);
      ASSERT_EQ(dl.exit_code, 0) << seed << " " << gem << " " << platform << ": " << dl.err;
      std::string file = gem + "-" + version + (platform == "ruby" ? "" : "-" + platform) + ".gem";
      EXPECT_EQ(testutil::Entries(dir), std::set<std::string>{file}) << seed << " " << gem << " " << platform;
      EXPECT_EQ(testutil::ReadFile(dir + "/" + file), "gem " + file.substr(0, file.size() - 4) + "\n");
      ++checked;

      if (platform != "ruby") continue;
      std::string fetched = home_.Join("fetch-" + std::to_string(seed) + "-" + gem);
      std::filesystem::create_directories(fetched);
      std::vector<std::string> fetch = {gem_, "fetch", gem, "--clear-sources", "--source", srv_.URL() + Prefix() + "/"};
      if (gem == "onlypre") fetch.push_back("--prerelease");
      auto gf = Tool(fetch, {}, fetched);
      ASSERT_EQ(gf.exit_code, 0) << gf.err << gf.out;
      EXPECT_EQ(testutil::Entries(fetched), std::set<std::string>{file}) << seed << " " << gem;
    }
    EXPECT_GE(checked, 4) << index.out;
  }
}

// A hostile legacy index ends the download with one clear error and
// nothing stored.
TEST_P(RubyTransfer, HostileLegacyIndexStoresNothing) {
  std::string top("\x04\x08\x5b\x06", 4);
  std::string nested = top + std::string("\x5b\x08\x22\x06\x61", 5);
  for (int i = 0; i < 31; ++i) nested += std::string("\x5b\x06", 2);
  std::string good = Gzip(top + std::string("\x5b\x08\x22\x06g\x22\x06\x31\x22\x09ruby", 14));
  struct Case {
    std::string name, specs, want;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2),
       "reading specs.4.8.gz: the specs index is not a Marshal 4.8 list of gems: unexpected EOF"},
      {"nested 33 deep", Gzip(nested),
       "reading specs.4.8.gz: the specs index is not a Marshal 4.8 list of gems: it "
       "nests deeper than 32 levels"},
      {"string of 2,000,000 bytes", Gzip(top + std::string("\x22\x03\x80\x84\x1e", 5)),
       "reading specs.4.8.gz: the specs index is not a Marshal 4.8 list of gems: a string of 2000000 bytes"},
      {"not gzip", "plain text", "reading specs.4.8.gz: the specs index is not gzip: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    s.On(Prefix() + "/specs.4.8.gz", httptest::Reply::Text(c.specs));
    s.On(Prefix() + "/gems/g-1.gem", httptest::Reply::Text("gem"));
    std::string dir = home_.Join("out");
    auto dl = TavAt(s.URL(), {"download", "ruby", "g", "--repo", "gems", "--dir", dir});
    EXPECT_EQ(dl.exit_code, 1) << c.name << dl.err;
    EXPECT_THAT(dl.err, HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
  }
}

// Wrong names, versions and platforms are refused before any request.
TEST_P(RubyTransfer, ShapesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"a b"}, "\"a b\" is not a gem name (letters, digits, dot, dash and underscore)"},
      {{"rack", "--version", "1.2-rc"}, "\"1.2-rc\" is not a gem version (for example 1.2.3 or 2.0.0.rc1)"},
      {{"rack", "--platform", "../java"}, "\"../java\" is not a gem platform (for example ruby, java or x86_64-linux)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"download", "ruby"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--repo", "gems", "--dir", home_.Join("out")});
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, 2) << c.want << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.Join("out")));
}

INSTANTIATE_TEST_SUITE_P(Editions, RubyTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
