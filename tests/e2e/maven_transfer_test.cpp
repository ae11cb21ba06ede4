// tav push maven and tav download maven against a recording server that
// keeps what is PUT and serves it back (the Maven repository layout is
// plain files), checked with the real mvn on both sides: mvn deploys what
// tav downloads, and mvn resolves, with strict checksums, what tav pushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/digest.h"
#include "testutil/peer.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

// A repository of plain files: a PUT stores the body under its path, a GET
// answers it (404 when absent). Routes set with On come first.
class Store {
 public:
  Store() {
    srv.Fallback([this](const httptest::Recorded& r) {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.Method == "PUT") {
        files_[r.Path()] = r.Body;
        return httptest::Reply::Of(201);
      }
      auto it = files_.find(r.Path());
      if (it == files_.end()) return httptest::Reply::Of(404);
      return httptest::Reply::Text(it->second);
    });
  }
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = body;
  }
  std::string Get(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? "<absent>" : it->second;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  httptest::Server srv;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

const std::string kPom =
    "<?xml version=\"1.0\"?>\n<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
    "  <modelVersion>4.0.0</modelVersion>\n"
    "  <parent><groupId>test.peer</groupId><artifactId>parent</artifactId><version>1.0</version></parent>\n"
    "  <artifactId>ext</artifactId>\n"
    // mvn adds plexus-utils 1.1 to a build extension that names none; Debian's repository has 3.4.2.
    "  <dependencies><dependency><groupId>org.codehaus.plexus</groupId><artifactId>plexus-utils</artifactId>"
    "<version>3.4.2</version></dependency></dependencies>\n"
    "</project>\n";
// An empty zip archive: a jar that a class loader accepts.
const std::string kJar = std::string("PK\x05\x06", 4) + std::string(18, '\0');

class MavenTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("jars", "MAVEN");
    registry_ = store_.srv.URL();
  }
  std::string Prefix() const { return Cloud() ? "/alice/jars" : "/jars"; }
  // The files of the release ext 1.0, as a build would leave them.
  std::vector<std::string> Release() {
    return {home_.Write("target/ext-1.0.jar", kJar), home_.Write("pom.xml", kPom),
            home_.Write("target/ext-1.0.jar.sha1", testutil::HexDigest("sha1", kJar) + "\n"),
            home_.Write("target/ext-1.0.pom.sha1", testutil::HexDigest("sha1", kPom) + "  ext-1.0.pom\n")};
  }
  testutil::RunResult Mvn(std::vector<std::string> args) {
    std::map<std::string, std::string> env = Env();
    env.erase("TAVRIN_TOKEN");
    args.insert(args.begin(),
                {peers::Which("mvn"), "-B", "-q", "-s", settings_, "-Dmaven.repo.local=" + home_.Join("m2")});
    return testutil::Run({.argv = std::move(args), .env = env, .timeout = std::chrono::minutes(2)});
  }
  void NeedMvn() {
    settings_ = home_.Write("settings.xml",
                            "<settings><mirrors><mirror><id>debian</id><mirrorOf>*,!tavtest</mirrorOf>"
                            "<url>file:///usr/share/maven-repo</url></mirror></mirrors></settings>\n");
  }

  Store store_;
  std::string settings_;
};

TEST_P(MavenTransfer, PushedReleaseIsStoredInOrderAndDownloadsVerified) {
  auto files = Release();
  auto push = Tav({"push", "maven", files[0], files[1], files[2], files[3], "--repo", "jars", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  std::string dir = Prefix() + "/test/peer/ext/1.0/";
  EXPECT_EQ(store_.Lines(),
            (std::vector<std::string>{"PUT " + dir + "ext-1.0.pom", "PUT " + dir + "ext-1.0.jar",
                                      "PUT " + dir + "ext-1.0.jar.sha1", "PUT " + dir + "ext-1.0.pom.sha1"}));
  EXPECT_EQ(store_.Get(dir + "ext-1.0.pom"), kPom);
  EXPECT_EQ(store_.Get(dir + "ext-1.0.jar"), kJar);
  for (const auto& r : store_.srv.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Basic " + peers::Base64("tavrin:" + token_));
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  }
  EXPECT_THAT(push.out, HasSubstr("{\"format\":\"maven\",\"repo\":\"jars\",\"name\":\"test.peer:ext\",\"version\":"
                                  "\"1.0\",\"file\":\"" +
                                  files[1] + "\"}"));

  // The server keeps the metadata; tav reads the version from it and
  // verifies the jar against the sha1 it pushed (no sha512 or sha256).
  store_.Put(Prefix() + "/test/peer/ext/maven-metadata.xml",
             "<metadata><groupId>test.peer</groupId><versioning><release>1.0</release><versions><version>1.0"
             "</version></versions></versioning></metadata>");
  auto dl = Tav({"download", "maven", "test.peer:ext", "--repo", "jars", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_EQ(home_.Read("out/ext-1.0.jar"), kJar);
  EXPECT_THAT(dl.out, HasSubstr("sha1"));
  EXPECT_EQ(dl.err, "");

  // A sidecar that disagrees leaves no file.
  store_.Put(dir + "ext-1.0.jar.sha256", std::string(64, '0'));
  auto bad = Tav({"download", "maven", "test.peer:ext", "--repo", "jars", "--dir", home_.Join("bad")});
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_THAT(bad.err, HasSubstr("downloading ext-1.0.jar: "));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("bad/ext-1.0.jar")));
}

TEST_P(MavenTransfer, PartialFailurePrintsTheStoredRowsAndNamesTheRest) {
  auto files = Release();
  std::string dir = Prefix() + "/test/peer/ext/1.0/";
  // A 404, which on Tavrin Cloud would otherwise send tav to the panel for another owner.
  store_.srv.On(dir + "ext-1.0.jar.sha1", httptest::Reply::Text(R"({"msgId":"notFound","text":"no such path"})", 404));
  auto push = Tav({"push", "maven", files[0], files[1], files[2], files[3], "--repo", "jars"});
  EXPECT_EQ(push.exit_code, 1) << push.err;
  EXPECT_THAT(push.err, HasSubstr("the upload of ext-1.0.jar.sha1 failed after 2 file(s) of test.peer:ext:1.0 were "
                                  "stored (stored: ext-1.0.pom, ext-1.0.jar; not sent: ext-1.0.pom.sha1)"));
  EXPECT_THAT(push.err, HasSubstr("no such path"));
  EXPECT_THAT(push.out, HasSubstr(files[1]));
  EXPECT_THAT(push.out, HasSubstr(files[0]));
  EXPECT_EQ(store_.srv.Requests().size(), 3u);
  // No owner retry for a release that is partly stored.
  for (const auto& r : p_.Requests()) EXPECT_EQ(r.Path.find("/api/repos"), std::string::npos) << r.Path;
}

TEST_P(MavenTransfer, DownloadTokenIsOneRequestAndNeverShown) {
  const std::string token = "dt-Secret/42+x";
  std::string path = Prefix() + "/test/peer/ext/1.0/ext-1.0.jar";
  store_.srv.On(
      path, {httptest::Reply::Text(kJar), httptest::Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"repo\"")});
  auto dl = Tav({"--debug", "download", "maven", "test.peer:ext", "--repo", "jars", "--version", "1.0",
                 "--download-token", token, "--dir", home_.Join("out"), "--output", "json"});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  auto reqs = store_.srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, path + "?downloadToken=dt-Secret%2F42%2Bx");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(home_.Read("out/ext-1.0.jar"), kJar);
  for (const std::string& shown : {dl.out, dl.err}) {
    EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("dt-"), std::string::npos) << shown;
  }
  EXPECT_THAT(dl.err, HasSubstr("GET "));  // the debug dump was written, redacted

  auto refused = Tav({"--debug", "download", "maven", "test.peer:ext", "--repo", "jars", "--version", "1.0",
                      "--download-token", token, "--dir", home_.Join("out2")});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("the server refused the download token"));
  EXPECT_EQ(refused.err.find("Secret"), std::string::npos) << refused.err;

  auto no_version = Tav({"download", "maven", "test.peer:ext", "--repo", "jars", "--download-token", token});
  EXPECT_EQ(no_version.exit_code, 2);
  EXPECT_THAT(no_version.err, HasSubstr("--download-token opens one file only, so --version is required"));
  EXPECT_EQ(store_.srv.Requests().size(), 2u);
}

TEST_P(MavenTransfer, RefusedBeforeAnyRequest) {
  std::string jar = home_.Write("lib-1.0.jar", "j");
  std::string meta = home_.Write("maven-metadata.xml", "<metadata/>");
  std::string bomb = home_.Write("lib-1.0.pom",
                                 "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                                 "<project><groupId>&b;</groupId></project>");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"push", "maven", jar, "--repo", "jars"},
       "cannot tell the coordinates of the release: pass --group-id, "
       "--artifact-id, --version"},
      {{"push", "maven", jar, meta, "--repo", "jars", "--group-id", "g", "--artifact-id", "lib", "--version", "1.0"},
       "is maven-metadata.xml or one of its checksums or signatures"},
      {{"push", "maven", jar, bomb, "--repo", "jars"},
       "is not a readable POM (it declares entities, which are not accepted)"},
      {{"download", "maven", "g:a:1.0", "--repo", "jars"}, "\"g:a:1.0\" is not a Maven artifact"},
      {{"download", "maven", "g:a", "--repo", "jars", "--version", "1/0"}, "\"1/0\" is not a valid Maven version"},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.want << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  EXPECT_TRUE(store_.srv.Requests().empty());
}

// mvn resolves the release tav pushed as a build extension, with checksum
// policy "fail": the sha1 sidecars tav uploaded are what it checks.
TEST_P(MavenTransfer, MvnResolvesWhatTavPushed) {
  if (Cloud()) GTEST_SKIP() << "the repository layout is the same on both editions; mvn runs once";
  if (peers::Which("mvn").empty()) TAV_PEER_MISSING() << "mvn is missing; run scripts/install-deps.sh --test";
  NeedMvn();
  auto files = Release();
  auto push = Tav({"push", "maven", files[0], files[1], files[2], files[3], "--repo", "jars"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  // The parent the POM names is a release of its own.
  std::string parent =
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion><groupId>test.peer"
      "</groupId><artifactId>parent</artifactId><version>1.0</version><packaging>pom</packaging></project>\n";
  auto push_parent = Tav({"push", "maven", home_.Write("p/pom.xml", parent),
                          home_.Write("p/parent-1.0.pom.sha1", testutil::HexDigest("sha1", parent)), "--repo", "jars"});
  ASSERT_EQ(push_parent.exit_code, 0) << push_parent.err;
  std::string repo = store_.srv.URL() + Prefix();
  std::string repository = "<id>tavtest</id><url>" + repo +
                           "</url><releases><checksumPolicy>fail</checksumPolicy>"
                           "</releases>";
  std::string project = home_.Write(
      "use/pom.xml",
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
      "<groupId>test.use</groupId><artifactId>use</artifactId><version>1</version><packaging>pom</packaging>"
      "<repositories><repository>" +
          repository +
          "</repository></repositories>"
          "<pluginRepositories><pluginRepository>" +
          repository +
          "</pluginRepository></pluginRepositories>"
          "<build><extensions><extension><groupId>test.peer</groupId><artifactId>ext</artifactId><version>1.0"
          "</version></extension></extensions></build></project>\n");
  auto mvn = Mvn({"-f", project, "validate"});
  EXPECT_EQ(mvn.exit_code, 0) << mvn.out << mvn.err;
  EXPECT_EQ(home_.Read("m2/test/peer/ext/1.0/ext-1.0.jar"), kJar);
  std::vector<std::string> got;
  for (const auto& r : store_.srv.Requests()) {
    if (r.Method == "GET") got.push_back(r.Target);
  }
  EXPECT_THAT(got, ::testing::Contains(Prefix() + "/test/peer/ext/1.0/ext-1.0.jar.sha1"));
}

// tav downloads, verified, what mvn deployed: the version from the
// metadata mvn wrote, the sha1 sidecar mvn uploaded.
TEST_P(MavenTransfer, TavDownloadsWhatMvnDeployed) {
  if (Cloud()) GTEST_SKIP() << "the repository layout is the same on both editions; mvn runs once";
  if (peers::Which("mvn").empty()) TAV_PEER_MISSING() << "mvn is missing; run scripts/install-deps.sh --test";
  NeedMvn();
  std::string jar = home_.Write("tiny-1.0.0.jar", "fake jar\n");
  auto deploy = Mvn({"org.apache.maven.plugins:maven-deploy-plugin:3.0.0:deploy-file", "-Dfile=" + jar,
                     "-DgroupId=test.peer", "-DartifactId=tiny", "-Dversion=1.0.0", "-Dpackaging=jar",
                     "-Durl=" + store_.srv.URL() + Prefix(), "-DrepositoryId=tavtest"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  auto dl =
      Tav({"download", "maven", "test.peer:tiny", "--repo", "jars", "--dir", home_.Join("out"), "--output", "json"});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_EQ(home_.Read("out/tiny-1.0.0.jar"), "fake jar\n");
  EXPECT_THAT(dl.out, HasSubstr("\"version\":\"1.0.0\""));
  EXPECT_THAT(dl.out, HasSubstr("\"verified\":[\"sha1\"]"));
}

INSTANTIATE_TEST_SUITE_P(Editions, MavenTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
