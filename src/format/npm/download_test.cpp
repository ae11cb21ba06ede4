/*
 * Tests npm downloading. pickVersion and tarballURL are called directly, and Download is run
 * against an httptest server that serves the packument and the tarball.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/npm/npm.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/tempdir.h"

namespace tav::npm {
namespace {

// Table of requests against one version map and one tag map. An empty request means "latest". A
// name that is both a version and a tag resolves as the version. A tag pointing to an unpublished
// version, and an unknown name, are both errors that list the versions.
TEST(PickVersion, ExactVersionsBeforeTags) {
  std::map<std::string, DistInfo> versions = {{"1.2.3", {}}, {"1.3.0", {}}, {"2.0.0-beta.1", {}}};
  std::map<std::string, std::string> tags = {
      {"latest", "1.3.0"}, {"1.2.3", "1.3.0"}, {"beta", "2.0.0-beta.1"}, {"gone", "9.9.9"}};
  struct Case {
    std::string requested, want;
  } cases[] = {
      {"", "1.3.0"},
      {"1.2.3", "1.2.3"},
      {"beta", "2.0.0-beta.1"},
      {"gone", "error: p has no version or dist-tag \"gone\" (versions: 1.2.3, 1.3.0, 2.0.0-beta.1)"},
      {"7", "error: p has no version or dist-tag \"7\" (versions: 1.2.3, 1.3.0, 2.0.0-beta.1)"},
  };
  for (const auto& c : cases) {
    auto got = pickVersion(tags, versions, "p", c.requested);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want) << c.requested;
  }
  EXPECT_EQ(pickVersion({}, {}, "p", "").error().Message(), "p has no published version in this repository");

  // Twelve keys exceed what MessageList keeps, which exercises the truncated listing.
  std::map<std::string, DistInfo> many;
  for (int i = 0; i < 12; ++i) many["1." + std::to_string(i) + ".0"] = {};
  // Plain byte order: 1.10.0 and 1.11.0 sort before 1.2.0; the last ten are listed.
  EXPECT_EQ(pickVersion({}, many, "p", "x").error().Message(),
            "p has no version or dist-tag \"x\" (versions: 1.10.0, 1.11.0, 1.2.0, 1.3.0, 1.4.0, 1.5.0, 1.6.0, 1.7.0, "
            "1.8.0, 1.9.0, ...)");
}

// Only a dist.tarball on the repository's exact origin is used, with its fragment removed. Another
// host, the same host without the port, or http instead of https each fall back to the canonical
// path, as does a blank value. A scoped name keeps its scope in the path but not in the file name.
TEST(TarballURL, OnlyTheRepositoryOriginIsUsed) {
  const std::string r = "https://r.example:8443/acme/npm";
  struct Case {
    std::string name, bare, dist, want;
  } cases[] = {
      {"p", "p", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz#frag",
       "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"p", "p", "p/-/p-1.0.0.tgz", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"p", "p", "https://evil.example/p.tgz", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"p", "p", "https://r.example/p.tgz", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"p", "p", "http://r.example:8443/p.tgz", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"p", "p", "   ", "https://r.example:8443/acme/npm/p/-/p-1.0.0.tgz"},
      {"@s/p", "p", "", "https://r.example:8443/acme/npm/@s/p/-/p-1.0.0.tgz"},
  };
  for (const auto& c : cases) {
    auto got = tarballURL(r, c.name, c.bare, "1.0.0", c.dist);
    ASSERT_TRUE(got.ok()) << c.dist;
    EXPECT_EQ(*got, c.want) << c.dist;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  // Every request's fetcher points at the fixture server's /repo; Failures repoints it per case.
  format::DownloadRequest Request(const std::string& name, const std::string& version = "") {
    auto f = download::TestFetcher(srv.URL() + "/repo", {"tavrin", secret::String("tok")});
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir.Join("out");
    req.Target.Fetcher = f;
    return req;
  }
  // A one-version packument for "@s/p" with only tarball and integrity in dist. With good_digest
  // false the digest is computed over different bytes, so the fetch fails verification.
  std::string Packument(const std::string& tarball, const std::string& data, bool good_digest = true) {
    download::Hashes h({});
    h.Write(good_digest ? data : data + "x");
    // The SRI entry of the bytes, after a sha1 entry that is never chosen.
    std::string sri = "sha256-" + base::Base64(*base::DecodeHex(h.SHA256Hex()));
    return R"({"name":"@s/p","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"tarball":")" + tarball +
           R"(","integrity":"sha1-AAAA )" + sri + R"("}}}})";
  }

  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

// dist.tarball names another host, so only the canonical path is served. The result shows the
// scope left out of the file name and only sha256 verified, since the integrity's sha1 entry is
// not chosen.
TEST_F(DownloadTest, ScopedPackageIsStoredVerified) {
  std::string data = "tarball bytes";
  srv.On("/repo/@s%2Fp", httptest::Reply::Text(Packument("https://elsewhere.example/x.tgz", data)));
  srv.On("/repo/@s/p/-/p-1.0.0.tgz", httptest::Reply::Text(data));
  auto res = Format().Download(ctx, Request("@s/p"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Version, "1.0.0");
  EXPECT_EQ(res->Files[0].File.Path, dir.Join("out/p-1.0.0.tgz"));
  EXPECT_EQ(res->Files[0].File.Verified, std::vector<std::string>{"sha256"});
  EXPECT_EQ(dir.Read("out/p-1.0.0.tgz"), data);
}

// Each case gets its own server; the "missing" case registers no packument. Exit 2 marks the usage
// error for an unusable file name, and 1 marks the rest. No case may leave the tarball file
// behind.
TEST_F(DownloadTest, Failures) {
  struct Case {
    std::string name, packument, want;
    int exit;
  } cases[] = {
      {"missing", "", "the repository has no package \"@s/p\": ", 1},
      {"not json", "{", "the packument of @s/p is not valid JSON: ", 1},
      {"bad shasum", R"({"versions":{"1.0.0":{"dist":{"shasum":"xyz"}}},"dist-tags":{"latest":"1.0.0"}})",
       "the packument of @s/p has an unusable digest for 1.0.0: \"xyz\" is not a sha1 digest", 1},
      {"bad file name", R"({"versions":{"../x":{"dist":{}}},"dist-tags":{"latest":"../x"}})",
       "\"p-../x.tgz\" is not usable as a file name", 2},
      {"mismatch", "", "downloading p-1.0.0.tgz: p-1.0.0.tgz does not match its published sha256 digest", 1},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    std::string packument = c.packument;
    if (c.name == "mismatch") packument = Packument("", "data", false);
    if (c.name != "missing") s.On("/repo/@s%2Fp", httptest::Reply::Text(packument));
    s.On("/repo/@s/p/-/p-1.0.0.tgz", httptest::Reply::Text("data"));
    auto req = Request("@s/p");
    req.Target.Fetcher->RepoURL = s.URL() + "/repo";
    auto res = Format().Download(ctx, req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << c.name << ": " << res.error().Message();
    EXPECT_EQ(errs::ExitCode(res.error()), c.exit) << c.name;
    if (c.name == "missing") {
      EXPECT_TRUE(download::IsNotFound(res.error()));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Join("out/p-1.0.0.tgz"))) << c.name;
  }
  // "@/p" fails the name check with exit 2, and the fixture server received no request at all.
  auto bad = Format().Download(ctx, Request("@/p"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errs::ExitCode(bad.error()), 2);
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace tav::npm
