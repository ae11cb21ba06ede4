// Download against a recording server: the compact index and its checksums,
// the fallback to the legacy index, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/checksum.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/ruby/ruby.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/tempdir.h"

namespace tav::ruby {
namespace {

// Computes the hex SHA-256 through download::Hashes, so the served compact index can carry the
// digest of the exact bytes the gem route returns.
std::string Sha256Hex(const std::string& data) {
  download::Hashes h({});
  h.Write(data);
  return h.SHA256Hex();
}

class RubyDownload : public ::testing::Test {
 protected:
  // Each call builds a fresh fetcher rooted at /repo on srv. Tests that use their own server
  // repoint RepoURL afterwards, and Download reads it from there.
  format::DownloadRequest Request(const std::string& name, const std::string& version = "",
                                  const std::string& platform = "") {
    auto f = download::TestFetcher(srv.URL() + "/repo");
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir.Join("out");
    req.Target.Fetcher = f;
    // The platform option is set even when empty, and Download then falls back to ruby.
    req.Options["platform"] = platform;
    return req;
  }
  // Collects the method and path of every request srv received, in order, so a test can assert
  // exactly which URLs were fetched and that no others were.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) out.push_back(r.Method + " " + r.Path());
    return out;
  }

  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(RubyDownload, CompactIndexWithChecksums) {
  std::string ruby_gem = "ruby gem bytes", java_gem = "java gem bytes";
  srv.On("/repo/info/rack",
         httptest::Reply::Text("---\n1.0.0 |checksum:" + Sha256Hex(ruby_gem) +
                               "\n1.1.0-java |\n2.0.0.rc1 a:>= 1|checksum:" + std::string(64, '0') + "\n"));
  srv.On("/repo/gems/rack-1.0.0.gem", httptest::Reply::Text(ruby_gem));
  srv.On("/repo/gems/rack-1.1.0-java.gem", httptest::Reply::Text(java_gem));

  // latest on the default ruby platform yields 1.0.0. 1.1.0 exists only for java and 2.0.0.rc1 is
  // a pre-release, so neither is the highest ruby release.
  auto res = Format().Download(ctx, Request("rack", "latest"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Name, "rack");
  EXPECT_EQ(res->Files[0].Version, "1.0.0");
  EXPECT_EQ(res->Files[0].File.Verified, std::vector<std::string>{"sha256"});
  EXPECT_EQ(dir.Read("out/rack-1.0.0.gem"), ruby_gem);

  // With platform java only the 1.1.0-java line qualifies, and the file name gains the -java
  // suffix.
  auto java = Format().Download(ctx, Request("rack", "", "java"));
  ASSERT_TRUE(java.ok()) << java.error().Message();
  EXPECT_EQ(java->Files[0].Version, "1.1.0");
  EXPECT_TRUE(java->Files[0].File.Verified.empty());  // the index gives no checksum for it
  EXPECT_EQ(dir.Read("out/rack-1.1.0-java.gem"), java_gem);

  // A checksum that does not match: nothing is stored.
  srv.On("/repo/gems/rack-2.0.0.rc1.gem", httptest::Reply::Text("rc bytes"));
  // An explicit pre-release version is picked even though releases exist.
  auto rc = Format().Download(ctx, Request("rack", "2.0.0.rc1"));
  ASSERT_FALSE(rc.ok());
  EXPECT_NE(rc.error().Message().find("downloading rack-2.0.0.rc1.gem: "), std::string::npos) << rc.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out/rack-2.0.0.rc1.gem")));
  // Each Download fetches the index anew, and the rc gem is requested before its check fails.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /repo/info/rack", "GET /repo/gems/rack-1.0.0.gem",
                                               "GET /repo/info/rack", "GET /repo/gems/rack-1.1.0-java.gem",
                                               "GET /repo/info/rack", "GET /repo/gems/rack-2.0.0.rc1.gem"}));
}

// When the repository does not serve the compact index the legacy index is
// read: specs.4.8.gz, and the pre-release file only when it may hold the
// version.
TEST_F(RubyDownload, LegacyIndexFallback) {
  // Each status that means no compact index gets its own server, so each request log starts empty.
  for (int status : {404, 405, 501}) {
    httptest::Server s;
    s.On("/repo/info/rack", httptest::Reply::Of(status));
    // The assertions below show that this gzipped legacy list makes 3.0.8 the pick on ruby.
    s.On("/repo/specs.4.8.gz", httptest::Reply::Text(testutil::Gzip(testutil::kTwoRacks)));
    s.On("/repo/gems/rack-3.0.8.gem", httptest::Reply::Text("legacy"));
    auto req = Request("rack");
    req.Target.Fetcher->RepoURL = s.URL() + "/repo";
    // Every iteration writes the same out/rack-3.0.8.gem in the shared directory, so Overwrite
    // lets later iterations replace it.
    req.Overwrite = true;
    auto res = Format().Download(ctx, req);
    ASSERT_TRUE(res.ok()) << status << ": " << res.error().Message();
    EXPECT_EQ(res->Files[0].Version, "3.0.8");
    // The legacy index carries no checksum, so nothing is verified.
    EXPECT_TRUE(res->Files[0].File.Verified.empty());
    EXPECT_EQ(dir.Read("out/rack-3.0.8.gem"), "legacy");
    std::vector<std::string> paths;
    for (const auto& r : s.Requests()) paths.push_back(r.Path());
    // The release file held the gem: the pre-release file is not read.
    EXPECT_EQ(paths, (std::vector<std::string>{"/repo/info/rack", "/repo/specs.4.8.gz", "/repo/gems/rack-3.0.8.gem"}));
  }

  // A version with a letter is looked for in both files; a missing
  // pre-release file is skipped.
  srv.On("/repo/info/rack", httptest::Reply::Of(404));
  srv.On("/repo/specs.4.8.gz", httptest::Reply::Text(testutil::Gzip(testutil::kTwoRacks)));
  // A pre-release version makes both legacy files fetched. The pre-release file has no route on
  // srv and is skipped, so only 3.0.8 is offered and pickEntry refuses.
  auto beta = Format().Download(ctx, Request("rack", "4.0.0.beta1"));
  ASSERT_FALSE(beta.ok());
  EXPECT_EQ(beta.error().Message(), "rack has no version \"4.0.0.beta1\" on the platform ruby (versions: 3.0.8)");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /repo/info/rack", "GET /repo/specs.4.8.gz",
                                               "GET /repo/prerelease_specs.4.8.gz"}));
}

TEST_F(RubyDownload, IndexFailures) {
  // Half of a valid gzip stream gives the truncated-file case.
  std::string broken_gz = testutil::Gzip(testutil::kTwoRacks);
  // Each case pairs the reply for /info/rack with the reply for /specs.4.8.gz, and want is the
  // expected start of the message. The specs reply matters only when info answers 404, 405 or 501
  // without gemNotFound.
  struct Case {
    std::string name;
    httptest::Reply info, specs;
    std::string want;
  } cases[] = {
      {"gem not found",
       httptest::Reply::Text(R"({"msgId":"gemNotFound","text":"no such gem"})", 404)
           .With("Content-Type", "application/json"),
       httptest::Reply::Of(404), "the repository has no gem \"rack\": "},
      {"server error", httptest::Reply::Of(500), httptest::Reply::Of(404), "reading the compact index of rack: "},
      {"not an index", httptest::Reply::Text("<html>"), httptest::Reply::Of(404),
       "the compact index of rack is not valid: the answer is not a compact index"},
      {"all yanked", httptest::Reply::Text("---\n"), httptest::Reply::Of(404),
       "the index of rack lists no version (every version may be yanked)"},
      {"no index at all", httptest::Reply::Of(404), httptest::Reply::Of(404),
       "the repository serves neither the compact index (GET /info/rack) nor the legacy index (GET "
       "/specs.4.8.gz), so tav cannot tell which versions exist; is "},
      {"specs not gzip", httptest::Reply::Of(404), httptest::Reply::Text("plain"),
       "reading specs.4.8.gz: the specs index is not gzip: "},
      {"specs cut", httptest::Reply::Of(404), httptest::Reply::Text(broken_gz.substr(0, broken_gz.size() / 2)),
       "reading specs.4.8.gz: the specs index is not a Marshal 4.8 list of gems: unexpected EOF"},
      {"specs without the gem", httptest::Reply::Of(501),
       httptest::Reply::Text(testutil::Gzip(std::string("\x04\x08\x5b\x00", 4))),
       "the repository has no gem \"rack\" (it is not in the legacy index either)"},
      {"bad checksum", httptest::Reply::Text("---\n1.0.0 |checksum:xyz\n"), httptest::Reply::Of(404),
       "the index of rack has an unusable checksum for 1.0.0: \"xyz\" is not a sha256 digest"},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    s.On("/repo/info/rack", c.info);
    s.On("/repo/specs.4.8.gz", c.specs);
    // A gem file for 1.0.0 is served, so no case fails merely because the file is missing.
    s.On("/repo/gems/rack-1.0.0.gem", httptest::Reply::Text("x"));
    auto req = Request("rack");
    req.Target.Fetcher->RepoURL = s.URL() + "/repo";
    auto res = Format().Download(ctx, req);
    ASSERT_FALSE(res.ok()) << c.name;
    // Position 0 means the message starts with want, and wrapped causes may follow it.
    EXPECT_EQ(res.error().Message().find(c.want), 0u) << c.name << ": " << res.error().Message();
    // Index failures are ordinary errors with exit code 1, unlike the usage errors of the next
    // test, which have exit code 2.
    EXPECT_EQ(errs::ExitCode(res.error()), 1) << c.name;
    // No failure creates the output directory.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("out"))) << c.name;
  }
}

TEST_F(RubyDownload, ShapesAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string name, version, platform, want;
  } cases[] = {
      {"a b", "", "", "\"a b\" is not a gem name (letters, digits, dot, dash and underscore)"},
      {"../x", "", "", "\"../x\" is not a gem name (letters, digits, dot, dash and underscore)"},
      {"rack", "1.2-rc", "", "\"1.2-rc\" is not a gem version (for example 1.2.3 or 2.0.0.rc1)"},
      {"rack", "", "x/y", "\"x/y\" is not a gem platform (for example ruby, java or x86_64-linux)"},
  };
  for (const auto& c : cases) {
    auto res = Format().Download(ctx, Request(c.name, c.version, c.platform));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(res.error()), 2);
  }
  // No case reached the network, because the shape checks run before any request.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace tav::ruby
