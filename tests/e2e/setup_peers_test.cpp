// After `tav <format> setup`, the format's real client reads what was
// written: npm, twine, Maven, an XML parser for NuGet, cargo, go and gem,
// each against a recording server on 127.0.0.1 that stands for the
// repository host. Every client runs with its homes inside the test's HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

class SetupPeers : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    // Alice gets one repository per format, one for each client tested here. SeedAlice also fills
    // extra_env_ with the variables that keep the clients' homes inside HOME.
    token_ = peers::SeedAlice(p_,
                              {{"web", "NPM"},
                               {"wheels", "PYPI"},
                               {"jars", "MAVEN"},
                               {"gems", "RUBY"},
                               {"crates", "CARGO"},
                               {"nupkgs", "NUGET"},
                               {"mods", "GOLANG"}},
                              home_.path(), extra_env_);
    // The recording server answers every request. For a /config.json path it returns a registry
    // config whose dl points at the server and whose api points at the crates repository, with
    // auth-required set. For the crates search path it returns one crate, peertiny 1.0.0.
    // Everything not handled below gets a 404.
    reg_.Fallback([this](const httptest::Recorded& r) {
      if (base::HasSuffix(r.Path(), "/config.json")) {
        return httptest::Reply::Text("{\"dl\":\"" + reg_.URL() + "/dl\",\"api\":\"" + RepoURL("crates") +
                                     "\",\"auth-required\":true}")
            .With("Content-Type", "application/json");
      }
      if (base::HasSuffix(r.Path(), "/api/v1/crates")) {
        return httptest::Reply::Text(
                   "{\"crates\":[{\"name\":\"peertiny\",\"max_version\":\"1.0.0\",\"description\":\"tiny\"}],"
                   "\"meta\":{\"total\":1}}")
            .With("Content-Type", "application/json");
      }
      // A PUT without credentials gets a 401 with a Basic challenge, so a client that sends
      // credentials only after a challenge still sends them. Its first attempt is then recorded
      // with an empty Authorization value.
      if (r.Method == "PUT" && !r.HasHeader("Authorization")) {
        return httptest::Reply::Of(401, "auth\n").With("WWW-Authenticate", "Basic realm=\"rec\"");
      }
      if (r.Method == "PUT") return httptest::Reply::Of(201, "ok\n");
      if (r.Method == "POST") return httptest::Reply::Text("ok\n");
      return httptest::Reply::Of(404, "not found\n");
    });
  }

  // On Cloud, the repository path includes its owner, /alice.
  std::string RepoURL(const std::string& repo) const { return reg_.URL() + (Cloud() ? "/alice/" : "/") + repo; }

  testutil::RunResult SetupRun(std::vector<std::string> args) {
    // --yes and --registry-url make setup run without prompting and write the recording server's
    // URL into each client's files.
    args.insert(args.end(), {"--yes", "--registry-url", reg_.URL()});
    return Tav(std::move(args));
  }

  // A client program in HOME with the test's environment; TAVRIN_TOKEN as given.
  testutil::RunResult Client(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    // The client is found on PATH. When it is missing, the test fails and gets an empty result
    // instead of running anything.
    std::string prog = peers::Which(argv[0]);
    if (prog.empty()) {
      ADD_FAILURE() << argv[0] << " is not on PATH; run scripts/install-deps.sh --test";
      return {};
    }
    argv[0] = prog;
    auto all = Env();
    // Per-call variables such as TAVRIN_TOKEN override the test's environment.
    for (auto& [k, v] : env) all[k] = v;
    return testutil::Run(
        {.argv = std::move(argv), .env = all, .cwd = home_.path(), .timeout = std::chrono::minutes(3)});
  }

  // The Basic credentials of each recorded request whose path starts with prefix.
  std::vector<std::string> Auths(const std::string& prefix) const {
    // Each entry is the method, a space and the Authorization header, which is empty when the
    // request had none.
    std::vector<std::string> out;
    for (const auto& r : reg_.Requests()) {
      if (base::HasPrefix(r.Path(), prefix)) out.push_back(r.Method + " " + r.Header("Authorization"));
    }
    return out;
  }

  // These are the Basic credentials that a client sends when setup embedded alice's token.
  std::string Basic() const { return "Basic " + peers::Base64("alice:" + token_); }

  httptest::Server reg_;
};

TEST_P(SetupPeers, NpmReadsTheRegistryAndTheTokenReference) {
  auto setup = SetupRun({"npm", "setup", "--repo", "web"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  auto registry = Client({"npm", "config", "get", "registry"});
  ASSERT_EQ(registry.exit_code, 0) << registry.err;
  // The registry that npm reads back is the repository URL with a trailing slash.
  EXPECT_EQ(registry.out, RepoURL("web") + "/\n");
  // npm expands the reference from the environment when it sends a request.
  auto view =
      Client({"npm", "view", "peer-tiny", "version", "--fetch-retries=0"}, {{"TAVRIN_TOKEN", "npm-env-token-1"}});
  EXPECT_NE(view.exit_code, 0);  // the recording server has no such package
  auto sent = Auths((Cloud() ? "/alice" : "") + std::string("/web/peer-tiny"));
  ASSERT_FALSE(sent.empty()) << view.err;
  // The Bearer value equals the variable passed to npm, not token_. This shows that the npm config
  // holds a reference to TAVRIN_TOKEN rather than the token itself.
  EXPECT_EQ(sent[0], "GET Bearer npm-env-token-1");
}

TEST_P(SetupPeers, TwineUploadsWithTheWrittenPypirc) {
  auto setup = SetupRun({"pypi", "setup", "--repo", "wheels", "--embed-token"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  std::string dist = home_.Join("dist");
  // The wheel is built by a Python script and written into dist, so no build tool is needed.
  auto wheel = Client({"python3", "-c", peers::kMakeWheel, dist});
  ASSERT_EQ(wheel.exit_code, 0) << wheel.err;
  auto up = Client({"twine", "upload", "--non-interactive", "--disable-progress-bar", "-r", "tavrin-default",
                    dist + "/peer_tiny-1.0.0-py3-none-any.whl"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  std::string path = Cloud() ? "/alice/wheels" : "/wheels";
  // Twine made exactly one upload, and it sent Basic credentials from the pypirc that setup wrote.
  EXPECT_EQ(Auths(path), std::vector<std::string>{"POST " + Basic()});
}

TEST_P(SetupPeers, MavenDeploysWithTheServerEntry) {
  auto setup = SetupRun({"maven", "setup", "--repo", "jars"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  // The global settings point every mirror at a local file repository, so the deploy plugin is
  // resolved from there.
  std::string global = home_.Write("global-settings.xml",
                                   "<settings><mirrors><mirror><id>debian</id><mirrorOf>*</mirrorOf>"
                                   "<url>file:///usr/share/maven-repo</url></mirror></mirrors></settings>\n");
  std::string jar = home_.Write("tiny-1.0.0.jar", "fake jar\n");
  // Java takes user.home from the password database, not from HOME: name the
  // user settings that setup wrote.
  auto deploy = Client(
      {"mvn", "-B", "-q", "-gs", global, "-s", home_.Join(".m2/settings.xml"), "-Dmaven.repo.local=" + home_.Join("m2"),
       "org.apache.maven.plugins:maven-deploy-plugin:3.0.0:deploy-file", "-Dfile=" + jar, "-DgroupId=test.peer",
       "-DartifactId=tiny", "-Dversion=1.0.0", "-Dpackaging=jar", "-Durl=" + RepoURL("jars"), "-DrepositoryId=tavrin"});
  EXPECT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  auto sent = Auths((Cloud() ? "/alice" : "") + std::string("/jars/test/peer/tiny/1.0.0/tiny-1.0.0.jar"));
  // ${env.TAVRIN_TOKEN} reached Maven from the environment.
  EXPECT_THAT(sent, ::testing::Contains("PUT " + Basic()));
}

TEST_P(SetupPeers, NuGetConfigReadsBackWithAnXMLParser) {
  auto setup = SetupRun({"nuget", "setup", "--repo", "nupkgs"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  std::string file = home_.Join(".nuget/NuGet/NuGet.Config");
  struct Query {
    std::string xpath, want;
  };
  // Each XPath picks one attribute of the written NuGet.Config: the source URL ending in
  // /v3/index.json, the user name, and a password that is the %TAVRIN_TOKEN% reference rather than
  // the token.
  const Query queries[] = {
      {"string(/configuration/packageSources/add[@key='tavrin']/@value)", RepoURL("nupkgs") + "/v3/index.json"},
      {"string(/configuration/packageSourceCredentials/tavrin/add[@key='Username']/@value)", "alice"},
      {"string(/configuration/packageSourceCredentials/tavrin/add[@key='ClearTextPassword']/@value)", "%TAVRIN_TOKEN%"},
  };
  for (const auto& q : queries) {
    // --nonet keeps xmllint off the network, and string() makes it print the bare value followed
    // by a newline.
    auto r = Client({"xmllint", "--nonet", "--xpath", q.xpath, file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, q.want + "\n") << q.xpath;
  }
}

TEST_P(SetupPeers, CargoLogsInAndSearchesWithTheStoredToken) {
  auto setup = SetupRun({"cargo", "setup", "--repo", "crates", "--embed-token"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  auto search = Client({"cargo", "search", "--registry", "tavrin", "peer"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_THAT(search.out, HasSubstr("peertiny = \"1.0.0\""));
  auto sent = Auths((Cloud() ? "/alice" : "") + std::string("/crates/api/v1/crates"));
  ASSERT_FALSE(sent.empty());
  // Cargo's last request to the search API carries the raw token, without Basic or Bearer.
  EXPECT_EQ(sent.back(), "GET " + token_);  // cargo sends its token as it is
}

TEST_P(SetupPeers, GoReadsTheProxySetting) {
  auto setup = SetupRun({"go", "setup", "--repo", "mods"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  auto r = Client({"go", "env", "GOPROXY"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // GOPROXY is the repository URL followed by ",off", so go does not fall back to any other
  // source.
  EXPECT_EQ(r.out, RepoURL("mods") + ",off\n");
}

TEST_P(SetupPeers, GemPushesWithTheStoredKey) {
  auto setup = SetupRun({"ruby", "setup", "--repo", "gems", "--embed-token"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  home_.Write("gemsrc/lib/peer_tiny.rb", "module PeerTiny; VALUE = 42; end\n");
  home_.Write("gemsrc/tiny.gemspec",
              "Gem::Specification.new do |s|\n  s.name = \"peer_tiny\"; s.version = \"1.0.0\"; s.summary = \"tiny\"\n"
              "  s.authors = [\"peerlab\"]; s.files = [\"lib/peer_tiny.rb\"]; s.license = \"MIT\"\nend\n");
  // The gem is built directly in gemsrc, because Client always runs in HOME.
  auto build = testutil::Run(
      {.argv = {peers::Which("gem"), "build", "tiny.gemspec"}, .env = Env(), .cwd = home_.Join("gemsrc")});
  ASSERT_EQ(build.exit_code, 0) << build.err;
  auto push =
      Client({"gem", "push", home_.Join("gemsrc/peer_tiny-1.0.0.gem"), "--host", RepoURL("gems"), "--key", "tavrin"});
  EXPECT_EQ(push.exit_code, 0) << push.out << push.err;
  auto sent = Auths((Cloud() ? "/alice" : "") + std::string("/gems/api/v1/gems"));
  // gem push made exactly one POST, and it sent the Basic credentials that --key tavrin selects.
  EXPECT_EQ(sent, std::vector<std::string>{"POST " + Basic()});
}

TEST_P(SetupPeers, NpmPublishesAndViewsOnVerdaccioWithTheReferencedToken) {
  peers::VerdaccioPeer vd;
  // The forwarder strips this prefix, so the repository URL that setup writes reaches verdaccio at
  // its root.
  std::string prefix = Cloud() ? "/alice/web" : "/web";
  ASSERT_TRUE(vd.Start(home_.Join("vd"), prefix)) << "verdaccio is missing; run scripts/install-deps.sh --test";
  std::string vtoken = vd.AddUser("alice", "s3cret-pass-1");
  ASSERT_FALSE(vtoken.empty());
  auto setup = Tav({"npm", "setup", "--repo", "web", "--yes", "--registry-url", vd.URL()});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;

  home_.Write("pkg/package.json", "{\"name\":\"peer-tiny\",\"version\":\"1.0.0\",\"license\":\"MIT\"}\n");
  home_.Write("pkg/index.js", "module.exports = 42;\n");
  auto env = Env();
  // npm resolves the written ${TAVRIN_TOKEN} from this variable, so verdaccio's own token is what
  // it sends.
  env["TAVRIN_TOKEN"] = vtoken;  // what the written ${TAVRIN_TOKEN} names
  std::string npm = peers::Which("npm");
  ASSERT_FALSE(npm.empty());
  auto publish = testutil::Run(
      {.argv = {npm, "publish"}, .env = env, .cwd = home_.Join("pkg"), .timeout = std::chrono::minutes(2)});
  EXPECT_EQ(publish.exit_code, 0) << publish.out << publish.err;
  auto view = testutil::Run({.argv = {npm, "view", "peer-tiny", "version"}, .env = env, .cwd = home_.path()});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(view.out, "1.0.0\n");

  // With a wrong value in the variable, verdaccio refuses the view. This shows that authentication
  // follows the environment, not a token stored in the config.
  env["TAVRIN_TOKEN"] = "not-the-token";
  auto refused = testutil::Run(
      {.argv = {npm, "view", "peer-tiny", "version", "--fetch-retries=0"}, .env = env, .cwd = home_.path()});
  EXPECT_NE(refused.exit_code, 0);
}

// Every test runs once per edition; RepoURL adds the /alice owner segment only on Cloud.
INSTANTIATE_TEST_SUITE_P(Editions, SetupPeers, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
