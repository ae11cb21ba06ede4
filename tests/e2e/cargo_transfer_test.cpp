// tav push cargo and tav download cargo: against a recording server that
// serves a static sparse index, and side by side with the real cargo
// (cargo package, cargo publish and cargo fetch on loopback).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/archives.h"
#include "testutil/digest.h"
#include "testutil/peer.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using httptest::Reply;
using ::testing::HasSubstr;

// Reads four bytes from at as an unsigned little-endian integer, the byte order of the length
// words in a cargo publish body. Each char goes through uint8_t first so bytes above 0x7f are not
// sign-extended; for example, the bytes 2a 01 00 00 give 0x12a = 298. The caller must make sure
// that at + 3 is inside s.
uint32_t U32(const std::string& s, std::size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// A publish frame taken apart: the metadata and the crate.
struct Frame {
  // Parsed without exceptions, so JSON that does not parse leaves a discarded value and the
  // comparisons against it fail instead of aborting the test.
  nlohmann::json Meta;
  std::string Crate;
  bool Whole = false;  // the lengths add up to the body
};

// Takes apart a body laid out as [u32 n][n bytes of JSON][u32 c][c bytes of crate]. For n = 10 and
// c = 3 the body is 4 + 10 + 4 + 3 = 21 bytes, and the crate starts at offset 18. A body too short
// for either length word comes back as a default Frame with Whole false.
Frame Split(const std::string& body) {
  Frame f;
  // Both length words need at least 8 bytes, even when the JSON and the crate are empty.
  if (body.size() < 8) return f;
  uint32_t n = U32(body, 0);
  // The JSON and the second length word must fit before that word is read at 4 + n.
  if (body.size() < 8u + n) return f;
  f.Meta = nlohmann::json::parse(body.substr(4, n), nullptr, false);
  uint32_t c = U32(body, 4 + n);
  // The crate is everything after the second length word. Any trailing or missing bytes then show
  // up as a size mismatch with c, not as a crate that was cut short without notice.
  f.Crate = body.substr(8 + n);
  f.Whole = f.Crate.size() == c;
  return f;
}

// Each test gets a CARGO repository named crates and a recording server. registry_ is set to that
// server's URL, so the requests asserted below are the ones srv_ recorded.
class CargoTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("crates", "CARGO");
    registry_ = srv_.URL();
  }
  // The Cloud edition puts the owner segment before the repository name: /alice/crates on Cloud
  // and /crates on OS.
  std::string Prefix() const { return Cloud() ? "/alice/crates" : "/crates"; }
  std::string Repo() const { return srv_.URL() + Prefix(); }
  // Builds one line of a sparse index file: a JSON object whose cksum is the sha256 hex of data,
  // ending in a newline because the file holds one version per line.
  std::string Line(const std::string& name, const std::string& vers, const std::string& data, bool yanked = false) {
    return "{\"name\":\"" + name + "\",\"vers\":\"" + vers + "\",\"deps\":[],\"cksum\":\"" +
           testutil::HexDigest("sha256", data) + "\",\"features\":{},\"yanked\":" + (yanked ? "true" : "false") + "}\n";
  }
  // Records every request in the order it arrived, so the tests can count requests to prove that a
  // refusal sent nothing.
  httptest::Server srv_;
};

TEST_P(CargoTransfer, PushSendsOneFrameWithTheManifestsMetadata) {
  std::string crate = home_.Write(
      "demo-1.0.0.crate",
      testutil::Tgz({{"demo-1.0.0/Cargo.toml.orig", "ignored"},
                     {"demo-1.0.0/Cargo.toml",
                      "[package]\nname = \"demo\"\nversion = \"1.0.0\"\ndescription = \"d\\u0001\"\n"
                      "readme = \"README.md\"\n[dependencies]\nserde = { version = \"1.0\", features = [\"derive\"] "
                      "}\n"},
                     {"demo-1.0.0/README.md", "# demo\n"},
                     {"demo-1.0.0/src/lib.rs", "pub fn f() {}\n"}}));
  // Push reads the api address from config.json; the dl value is not used for a push.
  srv_.On(Prefix() + "/config.json", Reply::Text("{\"dl\":\"x\",\"api\":\"" + Repo() + "/\"}"));
  srv_.On(Prefix() + "/api/v1/crates/new", Reply::Text("{\"warnings\":{\"invalid_categories\":[]}}"));
  auto r = Tav({"push", "cargo", crate, "--repo", "crates", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"format\":\"cargo\""));
  EXPECT_THAT(r.out, HasSubstr("\"name\":\"demo\""));
  EXPECT_THAT(r.out, HasSubstr("\"version\":\"1.0.0\""));
  auto reqs = srv_.Requests();
  // Exactly two requests: the registry config, then the publish PUT.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path(), "GET " + Prefix() + "/config.json");
  EXPECT_EQ(reqs[1].Method + " " + reqs[1].Path(), "PUT " + Prefix() + "/api/v1/crates/new");
  // Both requests carry Basic credentials made from the fixed user name tavrin and the session
  // token.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + peers::Base64("tavrin:" + token_));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Basic " + peers::Base64("tavrin:" + token_));
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(reqs[1].Body.size()));
  Frame f = Split(reqs[1].Body);
  ASSERT_TRUE(f.Whole);
  EXPECT_EQ(f.Crate, testutil::ReadFile(crate));
  // Compares the JSON text byte for byte, so member order and escaping are checked too. The bare
  // requirement "1.0" is sent as "^1.0", a dependency with no registry key gets the crates.io
  // index, and the readme file's contents are sent inline.
  std::string json = reqs[1].Body.substr(4, U32(reqs[1].Body, 0));
  EXPECT_EQ(json, R"({"name":"demo","vers":"1.0.0","deps":[{"optional":false,"default_features":true,"name":"serde",)"
                  R"("features":["derive"],"version_req":"^1.0","target":null,"kind":"normal",)"
                  R"("registry":"https://github.com/rust-lang/crates.io-index"}],"features":{},"authors":[],)"
                  R"("description":"d\u0001","documentation":null,"homepage":null,"readme":"# demo\n",)"
                  R"("readme_file":"README.md","keywords":[],"categories":[],"license":null,"license_file":null,)"
                  R"("repository":null,"badges":{},"links":null,"rust_version":null})");

  // A crate whose directory does not match its manifest is refused before
  // any request; so is an API on another host.
  std::string wrong = home_.Write(
      "wrong.crate", testutil::Tgz({{"demo-1.0.0/Cargo.toml", "[package]\nname = \"demo\"\nversion = \"1.0.1\"\n"}}));
  // The archive's top directory names version 1.0.0 but the manifest says 1.0.1. This is a usage
  // error (exit 2), and the request count stays at 2.
  auto refused = Tav({"push", "cargo", wrong, "--repo", "crates"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("holds the directory \"demo-1.0.0\", not \"demo-1.0.1\""));
  EXPECT_EQ(srv_.Requests().size(), 2u);
  // Moves the API to another host. Only config.json is fetched (the third request), and the
  // publish is refused with exit 1.
  srv_.On(Prefix() + "/config.json", Reply::Text("{\"api\":\"http://other.example\"}"));
  auto elsewhere = Tav({"push", "cargo", crate, "--repo", "crates", "--auth-scheme", "raw"});
  EXPECT_EQ(elsewhere.exit_code, 1) << elsewhere.err;
  EXPECT_THAT(elsewhere.err,
              HasSubstr("which is not on the host of the repository; tav does not send the token there"));
  reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // With --auth-scheme raw the Authorization header is the bare token, with no scheme word.
  EXPECT_EQ(reqs[2].Header("Authorization"), token_);
}

TEST_P(CargoTransfer, DownloadPicksVerifiesAndStores) {
  // The dl template is filled from the index entry's name my_crate: {lowerprefix} gives my/_c, so
  // the path is dl/my/_c/my_crate/1.1.0, while the index file is looked up under the name as
  // typed, my/-c/my-crate.
  srv_.On(Prefix() + "/config.json", Reply::Text("{\"dl\":\"" + Repo() + "/dl/{lowerprefix}/{crate}/{version}\"}"));
  // With no --version, 1.1.0 is chosen: 2.0.0 is yanked and 1.2.0-rc.1 is a pre-release, and 1.1.0
  // is the highest of what remains even though it is listed after the rc.
  srv_.On(Prefix() + "/my/-c/my-crate",
          Reply::Text(Line("my_crate", "1.0.0", "one") + Line("my_crate", "1.2.0-rc.1", "rc") +
                      Line("my_crate", "1.1.0", "eleven") + Line("my_crate", "2.0.0", "two", true)));
  srv_.On(Prefix() + "/dl/my/_c/my_crate/1.1.0", Reply::Text("eleven"));
  // Serves bytes whose sha256 differs from the index cksum of "two", so an explicit download of
  // 2.0.0 must fail verification.
  srv_.On(Prefix() + "/dl/my/_c/my_crate/2.0.0", Reply::Text("not two"));
  std::string out = home_.Join("out");
  auto r = Tav({"download", "cargo", "my-crate", "--repo", "crates", "--dir", out, "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The file is named after the name as typed, my-crate, not the index's my_crate.
  EXPECT_EQ(testutil::ReadFile(out + "/my-crate-1.1.0.crate"), "eleven");
  EXPECT_THAT(r.out, HasSubstr("\"verified\":[\"sha256\"]"));
  EXPECT_THAT(r.out, HasSubstr("\"sha256\":\"" + testutil::HexDigest("sha256", "eleven") + "\""));

  auto yanked = Tav({"download", "cargo", "my-crate", "--repo", "crates", "--dir", out, "--version", "2.0.0"});
  EXPECT_EQ(yanked.exit_code, 1);
  EXPECT_THAT(yanked.err, HasSubstr("my-crate-2.0.0.crate does not match its published sha256 digest"));
  auto missing = Tav({"download", "cargo", "my-crate", "--repo", "crates", "--dir", out, "--version", "3.0.0"});
  EXPECT_EQ(missing.exit_code, 1);
  // The error lists versions in index order and marks the yanked one.
  EXPECT_THAT(missing.err,
              HasSubstr("my-crate has no version \"3.0.0\" (versions: 1.0.0, 1.2.0-rc.1, 1.1.0, 2.0.0 (yanked))"));
  auto none = Tav({"download", "cargo", "nope", "--repo", "crates", "--dir", out});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.err, HasSubstr("the repository has no crate \"nope\""));
  std::size_t sent = srv_.Requests().size();
  // A name with a space is refused as a usage error before any request; the count taken just
  // before proves that.
  auto bad = Tav({"download", "cargo", "my crate", "--repo", "crates", "--dir", out});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("\"my crate\" is not a crate name"));
  EXPECT_EQ(srv_.Requests().size(), sent);
  // Only the verified file is left; the 2.0.0 download that failed its digest left nothing in the
  // directory.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(out)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"my-crate-1.1.0.crate"});
}

// The real cargo: the crate cargo package wrote, pushed by cargo publish and
// by tav to one recording server, gives the same frame; the static sparse
// index that cargo fetch reads gives tav the bytes cargo cached.
class CargoPeer : public CargoTransfer {
 protected:
  // These tests need a cargo that can read sparse registries. They are skipped on Cloud, and the
  // missing-peer path is taken when cargo is absent or too old.
  void SetUp() override {
    CargoTransfer::SetUp();
    if (Cloud()) GTEST_SKIP() << "the owner segment changes nothing cargo sees";
    cargo_ = peers::Which("cargo");
    if (cargo_.empty()) TAV_PEER_MISSING() << "cargo is missing; run scripts/install-deps.sh --test";
    peers::ClientEnv(home_.path(), cargo_env_);
    // Sparse registries need cargo 1.68 or newer (Debian 12's is older).
    auto version = testutil::Run({.argv = {cargo_, "--version"}, .env = cargo_env_});
    // Parses the minor number from output such as "cargo 1.75.0 (...)", which gives 75. An
    // unparsable line counts as too old.
    int minor = 0;
    if (std::sscanf(version.out.c_str(), "cargo 1.%d", &minor) != 1 || minor < 68) {
      TAV_PEER_MISSING() << "the cargo on PATH cannot read sparse registries: " << version.out << version.err;
    }
    // HOME points into the temp home, and a registry named tavrin is defined through the
    // environment alone. The cargo:token provider reads the token variable, whose value is the
    // whole Basic header tav sends, so both clients authenticate alike.
    cargo_env_["HOME"] = home_.path();
    cargo_env_["CARGO_TERM_COLOR"] = "never";
    cargo_env_["CARGO_REGISTRIES_TAVRIN_INDEX"] = "sparse+" + Repo() + "/";
    cargo_env_["CARGO_REGISTRIES_TAVRIN_CREDENTIAL_PROVIDER"] = "cargo:token";
    cargo_env_["CARGO_REGISTRIES_TAVRIN_TOKEN"] = "Basic " + peers::Base64("tavrin:" + token_);
  }
  // Prepends the cargo binary and caps each run at one minute, so a cargo that is still polling
  // the index cannot hang the suite.
  testutil::RunResult Cargo(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), cargo_);
    return testutil::Run({.argv = std::move(args), .env = cargo_env_, .cwd = cwd, .timeout = std::chrono::minutes(1)});
  }
  std::string cargo_;
  std::map<std::string, std::string> cargo_env_;
};

TEST_P(CargoPeer, PublishFramesMatchAndFetchedBytesMatch) {
  // A dependency that lives in the same registry, served by the index.
  std::string dep_line = "{\"name\":\"peerdep\",\"vers\":\"0.1.0\",\"deps\":[],\"cksum\":\"" +
                         testutil::HexDigest("sha256", "dep") + "\",\"features\":{},\"yanked\":false}\n";
  // dl has no template markers, so cargo appends /{crate}/{version}/download to it, which is the
  // path served at the fetch step below.
  srv_.On(Prefix() + "/config.json", Reply::Text("{\"dl\":\"" + Repo() + "/files\",\"api\":\"" + Repo() + "\"}"));
  // Names of four or more characters are indexed under their first two and next two characters:
  // peerdep is under pe/er.
  srv_.On(Prefix() + "/pe/er/peerdep", Reply::Text(dep_line));
  // The index lists the crate once it was published: cargo publish checks
  // that it is new, and waits until the index shows it.
  auto published = std::make_shared<std::atomic<bool>>(false);
  auto line = std::make_shared<std::string>();
  // Handles routes not registered with On. Until the publish PUT arrives, the peertiny index file
  // is 404, so cargo publish sees a new crate; afterwards cargo's poll finds the line with the
  // right cksum.
  srv_.Fallback([this, published, line](const httptest::Recorded& r) {
    if (r.Path() == Prefix() + "/api/v1/crates/new") {
      published->store(true);
      return Reply::Text("{\"warnings\":{}}");
    }
    if (r.Path() == Prefix() + "/pe/er/peertiny" && published->load()) return Reply::Text(*line);
    return Reply::Of(404);
  });
  // The manifest covers escaped quotes, keywords, authors, features and an optional dependency in
  // the same registry, so the frames are compared on more than name and version.
  home_.Write("crate/Cargo.toml",
              "[package]\nname = \"peertiny\"\nversion = \"1.0.0\"\nedition = \"2021\"\n"
              "description = \"tiny \\\"test\\\" crate\"\nlicense = \"MIT\"\nreadme = \"README.md\"\n"
              "keywords = [\"peer\", \"test\"]\nauthors = [\"Peer Lab <lab@example.test>\"]\npublish = [\"tavrin\"]\n\n"
              "[features]\ndefault = [\"fast\"]\nfast = []\n\n"
              "[dependencies]\npeerdep = { version = \"0.1\", registry = \"tavrin\", optional = true }\n");
  home_.Write("crate/README.md", "# peertiny\n\nA tiny crate.\n");
  home_.Write("crate/src/lib.rs", "pub fn value() -> u32 { 42 }\n");
  // --no-verify skips building the package and --allow-dirty accepts a directory outside version
  // control.
  auto pkg = Cargo({"package", "--no-verify", "--allow-dirty", "--registry", "tavrin"}, home_.Join("crate"));
  ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
  std::string crate = home_.Join("crate/target/package/peertiny-1.0.0.crate");
  ASSERT_TRUE(std::filesystem::exists(crate)) << pkg.err;

  std::string crate_bytes = testutil::ReadFile(crate);
  *line = Line("peertiny", "1.0.0", crate_bytes);
  auto publish = Cargo({"publish", "--no-verify", "--allow-dirty", "--registry", "tavrin"}, home_.Join("crate"));
  ASSERT_EQ(publish.exit_code, 0) << publish.err;
  // tav pushes the very .crate cargo packaged, so the two frames can differ only in how each
  // client builds them.
  auto push = Tav({"push", "cargo", crate, "--repo", "crates"});
  ASSERT_EQ(push.exit_code, 0) << push.err;

  // Requests are recorded in order, so the first PUT is cargo's and the second is tav's.
  std::vector<httptest::Recorded> puts;
  for (const auto& r : srv_.Requests()) {
    if (r.Method == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 2u);
  Frame theirs = Split(puts[0].Body), ours = Split(puts[1].Body);
  ASSERT_TRUE(theirs.Whole);
  ASSERT_TRUE(ours.Whole);
  EXPECT_EQ(ours.Meta, theirs.Meta) << "cargo: " << theirs.Meta.dump() << "\ntav:   " << ours.Meta.dump();
  // The same member order too: the JSON texts are equal byte for byte.
  EXPECT_EQ(puts[1].Body.substr(0, 4 + U32(puts[1].Body, 0)), puts[0].Body.substr(0, 4 + U32(puts[0].Body, 0)));
  EXPECT_EQ(ours.Crate, crate_bytes);
  // Checks that cargo sent the file it wrote to target/package, so the comparison above is against
  // the same bytes.
  EXPECT_EQ(testutil::HexDigest("sha256", theirs.Crate), testutil::HexDigest("sha256", crate_bytes));
  EXPECT_EQ(puts[1].Header("Authorization"), puts[0].Header("Authorization"));

  // cargo fetch reads the index and the dl address; tav reads the same.
  srv_.On(Prefix() + "/files/peertiny/1.0.0/download", Reply::Text(crate_bytes));
  home_.Write("consumer/Cargo.toml",
              "[package]\nname = \"consumer\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
              "[dependencies]\npeertiny = { version = \"1.0.0\", registry = \"tavrin\", default-features = false }\n");
  home_.Write("consumer/src/main.rs", "fn main() { println!(\"{}\", peertiny::value()); }\n");
  auto fetch = Cargo({"fetch"}, home_.Join("consumer"));
  ASSERT_EQ(fetch.exit_code, 0) << fetch.err;
  std::string cached;
  // Cargo keeps downloads under a per-registry subdirectory of registry/cache, so the file is
  // found by searching that tree for its name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Join("cargo-home/registry/cache"))) {
    if (e.path().filename() == "peertiny-1.0.0.crate") cached = e.path();
  }
  ASSERT_FALSE(cached.empty());
  auto dl = Tav({"download", "cargo", "peertiny", "--repo", "crates", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_EQ(testutil::ReadFile(home_.Join("out/peertiny-1.0.0.crate")), testutil::ReadFile(cached));
  EXPECT_THAT(dl.out, HasSubstr("sha256"));
}

// Each test runs once per edition; CargoPeer skips Cloud in SetUp.
INSTANTIATE_TEST_SUITE_P(Editions, CargoTransfer, e2e::kEditions, e2e::EditionName);
INSTANTIATE_TEST_SUITE_P(Editions, CargoPeer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
