/*
 * Tests the Maven download code against a local HTTP test server. It covers coordinate and version
 * parsing, version choice from maven-metadata.xml, and whole downloads, which are checked by the
 * files they store and by the exact request targets the server saw. The DownloadTest fixture
 * builds each request with a test fetcher pointed at /repo on a server, default option values, and
 * a Register hook that collects every string passed to it. Cases that need their own routes use
 * their own server and output directory, so nothing carries over between cases.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "download/checksum.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/maven/maven.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/tempdir.h"

namespace tav::maven {
namespace {

// Every malformed form is a usage error whose message quotes the input.
TEST(SplitCoordinates, GroupAndArtifact) {
  auto ok = splitCoordinates("org.example:lib");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "org.example");
  EXPECT_EQ(ok->second, "lib");
  for (std::string bad : {"org.example:lib:1.0", "org.example:", ":lib", "lib", ""}) {
    auto r = splitCoordinates(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "\"" + bad +
                                       "\" is not a Maven artifact; write it as <groupId>:<artifactId> (for example "
                                       "org.example:lib)");
    EXPECT_TRUE(base::As<errs::UsageError>(r.error()));
  }
}

TEST(CheckVersion, RefusesPathAndQueryCharacters) {
  // "..1" passes because only a version that is exactly . or .. is refused. The last bad value is
  // built with an explicit length so that it really holds a NUL byte.
  for (std::string good : {"1.0", "1.0-SNAPSHOT", "2.0.0-beta+1", "..1"}) EXPECT_TRUE(checkVersion(good).ok()) << good;
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("1/0"), std::string("1\\0"),
                          std::string("1?x"), std::string("1#x"), std::string("1\0", 2)}) {
    base::Error err = checkVersion(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::As<errs::UsageError>(err));
  }
  EXPECT_EQ(checkVersion("1?x").Message(), "\"1?x\" is not a valid Maven version");
}

// The version comes from release, then latest, then the last version listed, after trimming
// whitespace. Blank values are skipped, a release nested in another element does not count, and
// the root element may have any name or namespace.
TEST(ChooseVersion, ReleaseThenLatestThenLastListed) {
  auto doc = [](const std::string& versioning) {
    return "<?xml version=\"1.0\"?><metadata><groupId>g</groupId><artifactId>lib</artifactId><versioning>" +
           versioning + "</versioning></metadata>";
  };
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"release first", doc("<latest>2.1-SNAPSHOT</latest><release>2.0</release>"), "2.0"},
      {"empty release", doc("<release> </release><latest>2.1-SNAPSHOT</latest>"), "2.1-SNAPSHOT"},
      {"last listed, not highest", doc("<versions><version>3.0</version><version> 1.5 </version></versions>"), "1.5"},
      {"trimmed", doc("<release>\n  2.0\n</release>"), "2.0"},
      {"any root name, namespaced",
       "<m:x xmlns:m=\"urn:m\"><m:versioning><m:release>4.0</m:release></m:versioning></m:x>", "4.0"},
      {"nested elements elsewhere do not count", doc("<snapshot><release>9</release></snapshot>"),
       "error: maven-metadata.xml lists no version; pass --version"},
      {"nothing", doc(""), "error: maven-metadata.xml lists no version; pass --version"},
      {"only empty versions", doc("<versions><version></version></versions>"),
       "error: maven-metadata.xml lists no version; pass --version"},
  };
  for (const auto& c : cases) {
    auto m = parseMetadata(c.doc);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    auto v = chooseVersion(*m);
    // A failure is turned into "error: " plus its message, so both outcomes compare against one
    // want string.
    EXPECT_EQ(v.ok() ? *v : "error: " + v.error().Message(), c.want) << c.name;
  }
  // A document that expands itself is refused, also when nothing refers to the entities.
  EXPECT_FALSE(parseMetadata("<!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]><m/>").ok());
  // An unclosed document is refused as well.
  EXPECT_FALSE(parseMetadata("<metadata><versioning>").ok());
}

class DownloadTest : public ::testing::Test {
 protected:
  // A request to the server s (the fixture's own when null), storing into dir/out.
  format::DownloadRequest Request(const std::string& name, const std::string& version = "",
                                  std::map<std::string, std::string> options = {}, const httptest::Server* s = nullptr,
                                  const std::string& out = "out") {
    // s defaults to the fixture's server. The fetcher carries credentials, which the token test
    // checks are never sent.
    if (s == nullptr) s = &srv;
    auto f = download::TestFetcher(s->URL() + "/repo", {"tavrin", secret::String("tok")});
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir.Join(out);
    req.Target.Fetcher = f;
    req.Target.Register = [this](const std::string& s) { registered.push_back(s); };
    // Every option key Download reads is present with a blank or jar value; the given options then
    // override those values.
    req.Options = {{"classifier", ""}, {"extension", "jar"}, {"download-token", ""}};
    for (const auto& [k, v] : options) req.Options[k] = v;
    return req;
  }
  // Hashes data the way the download code does, for routes that publish a matching checksum.
  static std::string SHA256Hex(const std::string& data) {
    download::Hashes h({});
    h.Write(data);
    return h.SHA256Hex();
  }
  // Request targets in the order the server received them, used to prove which requests happened
  // and in what order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) out.push_back(r.Target);
    return out;
  }

  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
  std::vector<std::string> registered;
  const std::string base_ = "/repo/org/example/lib";
  const std::string meta_ =
      "<metadata><versioning><latest>2.1-SNAPSHOT</latest><release>2.0</release><versions><version>1.0</version>"
      "<version>2.0</version></versions></versioning></metadata>";
};

// The metadata picks release 2.0 over latest. No route exists for .sha512, so it fails as not
// found and .sha256 is used. The bogus .sha1 route is never requested, which proves the lookup
// stops at the first checksum found. The checksum files are fetched before the jar.
TEST_F(DownloadTest, ChosenVersionVerifiedWithSha256AfterSha512Is404) {
  std::string data = "jar bytes";
  srv.On(base_ + "/maven-metadata.xml", httptest::Reply::Text(meta_));
  srv.On(base_ + "/2.0/lib-2.0.jar", httptest::Reply::Text(data));
  srv.On(base_ + "/2.0/lib-2.0.jar.sha256", httptest::Reply::Text(SHA256Hex(data) + "  lib-2.0.jar\n"));
  srv.On(base_ + "/2.0/lib-2.0.jar.sha1", httptest::Reply::Text("not even hex"));
  auto res = Format().Download(ctx, Request("org.example:lib"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Name, "org.example:lib");
  EXPECT_EQ(res->Files[0].Version, "2.0");
  EXPECT_EQ(res->Files[0].File.Path, dir.Join("out/lib-2.0.jar"));
  EXPECT_EQ(res->Files[0].File.Verified, std::vector<std::string>{"sha256"});
  EXPECT_EQ(dir.Read("out/lib-2.0.jar"), data);
  EXPECT_EQ(Paths(), (std::vector<std::string>{base_ + "/maven-metadata.xml", base_ + "/2.0/lib-2.0.jar.sha512",
                                               base_ + "/2.0/lib-2.0.jar.sha256", base_ + "/2.0/lib-2.0.jar"}));
}

// With a given version, the unrouted metadata request gets a 404 and is ignored. All three
// checksums are probed and found missing, then the file is stored with an empty Verified list; the
// .zip extension loses its dot.
TEST_F(DownloadTest, NoPublishedChecksumStoresUnverified) {
  srv.On(base_ + "/1.0/lib-1.0-sources.zip", httptest::Reply::Text("zip"));
  auto res =
      Format().Download(ctx, Request("org.example:lib", "1.0", {{"classifier", "sources"}, {"extension", ".zip"}}));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->Files[0].File.Verified.empty());
  EXPECT_EQ(res->Files[0].File.Path, dir.Join("out/lib-1.0-sources.zip"));
  EXPECT_EQ(Paths(),
            (std::vector<std::string>{base_ + "/maven-metadata.xml", base_ + "/1.0/lib-1.0-sources.zip.sha512",
                                      base_ + "/1.0/lib-1.0-sources.zip.sha256",
                                      base_ + "/1.0/lib-1.0-sources.zip.sha1", base_ + "/1.0/lib-1.0-sources.zip"}));
}

// Each case gets a fresh server and an output directory named after the case. A bad checksum stops
// the download before the jar is requested. A checksum that disagrees with the data is found only
// after the jar is fetched. In every case nothing is left in the output directory.
TEST_F(DownloadTest, ChecksumFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, httptest::Reply>> routes;
    std::string want;
    bool jar_requested;
  } cases[] = {
      {"short sha1",
       {{".sha1", httptest::Reply::Text(std::string(39, 'a'))}},
       "the published sha1 checksum is not usable: \"" + std::string(39, 'a') + "\" is not a sha1 digest",
       false},
      {"sha512 refused", {{".sha512", httptest::Reply::Of(500)}}, "reading the sha512 checksum: ", false},
      {"sha512 disagrees",
       {{".sha512", httptest::Reply::Text(std::string(128, '0'))}},
       "downloading lib-1.0.jar: ",
       true},
  };
  for (auto& c : cases) {
    httptest::Server s;
    s.On(base_ + "/1.0/lib-1.0.jar", httptest::Reply::Text("jar"));
    for (auto& [suffix, reply] : c.routes) s.On(base_ + "/1.0/lib-1.0.jar" + suffix, reply);
    auto res = Format().Download(ctx, Request("org.example:lib", "1.0", {}, &s, c.name));
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << res.error().Message();
    bool jar = false;
    for (const auto& r : s.Requests()) jar = jar || r.Target == base_ + "/1.0/lib-1.0.jar";
    EXPECT_EQ(jar, c.jar_requested) << c.name;
    EXPECT_TRUE(testutil::Entries(dir.Join(c.name)).empty()) << c.name;
  }
}

// Version 7.0 is given and is not among meta_'s listed versions, yet it is used whenever the
// metadata is missing, unparsable or parsed. Only a server error or refused credentials stop the
// download.
TEST_F(DownloadTest, MetadataWithAGivenVersion) {
  struct Case {
    std::string name;
    httptest::Reply meta;
    std::string want;  // "" for success
  } cases[] = {
      {"404 ignored", httptest::Reply::Of(404), ""},
      {"unparsable ignored", httptest::Reply::Text("<metadata><versioning>"), ""},
      {"listed versions not consulted", httptest::Reply::Text(meta_), ""},
      {"500 stops", httptest::Reply::Of(500), "reading maven-metadata.xml: "},
      {"401 stops", httptest::Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"r\""),
       "reading maven-metadata.xml: "},
  };
  for (auto& c : cases) {
    httptest::Server s;
    s.On(base_ + "/maven-metadata.xml", c.meta);
    s.On(base_ + "/7.0/lib-7.0.jar", httptest::Reply::Text("jar"));
    auto res = Format().Download(ctx, Request("org.example:lib", "7.0", {}, &s, c.name));
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->Files[0].Version, "7.0");
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

// With no version, every metadata problem fails after the single metadata request. Entity
// declarations count as invalid XML even though the entity would expand to a real version.
TEST_F(DownloadTest, MetadataWithoutAVersion) {
  struct Case {
    std::string name;
    httptest::Reply meta;
    std::string want;
  } cases[] = {
      {"missing", httptest::Reply::Of(404),
       "the repository has no maven-metadata.xml for org/example/lib, so tav cannot pick a version; pass --version: "},
      {"not xml", httptest::Reply::Text("<metadata>"), "maven-metadata.xml is not valid XML; pass --version: "},
      {"entities",
       httptest::Reply::Text("<!DOCTYPE m [<!ENTITY a \"2.0\">]><m><versioning><release>&a;</release>"
                             "</versioning></m>"),
       "maven-metadata.xml is not valid XML; pass --version: "},
      {"no version", httptest::Reply::Text("<metadata/>"), "maven-metadata.xml lists no version; pass --version"},
      {"over its cap", httptest::Reply::Text("<metadata>" + std::string(kMetadataCap, ' ') + "</metadata>"),
       "reading maven-metadata.xml: "},
  };
  for (auto& c : cases) {
    httptest::Server s;
    s.On(base_ + "/maven-metadata.xml", c.meta);
    auto res = Format().Download(ctx, Request("org.example:lib", "", {}, &s));
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << res.error().Message();
    EXPECT_EQ(s.Requests().size(), 1u) << c.name;
  }
}

// Every case is caught before the fixture's server sees a request; org..example yields an empty
// path segment.
TEST_F(DownloadTest, UsageErrorsBeforeAnyRequest) {
  struct Case {
    std::string name, version;
    std::map<std::string, std::string> opts;
    std::string want;
  } cases[] = {
      {"g:a:v",
       "",
       {},
       "\"g:a:v\" is not a Maven artifact; write it as <groupId>:<artifactId> (for example "
       "org.example:lib)"},
      {"org.example:lib", "1/0", {}, "\"1/0\" is not a valid Maven version"},
      {"org.example:lib", "1?x", {}, "\"1?x\" is not a valid Maven version"},
      {"org.example:lib",
       "",
       {{"download-token", "dt-secret"}},
       "--download-token opens one file only, so --version is required (tav cannot read maven-metadata.xml with it)"},
      {"org..example:lib", "1.0", {}, "invalid path segment \"\""},
  };
  for (const auto& c : cases) {
    auto res = Format().Download(ctx, Request(c.name, c.version, c.opts));
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_TRUE(base::As<errs::UsageError>(res.error())) << c.want;
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(DownloadTest, DownloadTokenMakesExactlyOneRequestWithoutAuthorization) {
  // The route answers 401 first and then the jar, so the same request is downloaded twice: the
  // first attempt is refused and the second succeeds.
  srv.On(base_ + "/1.0/lib-1.0.jar",
         {httptest::Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"r\""), httptest::Reply::Text("jar")});
  auto req = Request("org.example:lib", "1.0", {{"download-token", "dt secret/+"}});
  auto refused = Format().Download(ctx, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("the server refused the download token"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(base::As<errs::AuthError>(refused.error()));
  // Neither the raw token nor the start of its query-escaped form, where the space becomes +, may
  // appear in the error.
  EXPECT_EQ(refused.error().Message().find("dt secret"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("dt+secret"), std::string::npos) << refused.error().Message();

  auto res = Format().Download(ctx, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->Files[0].File.Verified.empty());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // one for each download
  // Each request carries the escaped token in its query and no Authorization header, although the
  // fixture's fetcher has credentials.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Target, base_ + "/1.0/lib-1.0.jar?downloadToken=dt+secret%2F%2B");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  // Both the raw and the escaped spelling reached Register.
  EXPECT_NE(std::find(registered.begin(), registered.end(), "dt secret/+"), registered.end());
  EXPECT_NE(std::find(registered.begin(), registered.end(), "dt+secret%2F%2B"), registered.end());
}

}  // namespace
}  // namespace tav::maven
