// tav push npm and tav download npm against a real npm registry (verdaccio
// behind a recording forwarder), checked with the real npm client, and the
// transfer faults from a recording server under the test's control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SRI512(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha512(), nullptr);
  return "sha512-" + peers::Base64(std::string(reinterpret_cast<char*>(sum), len));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class NpmTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "web", .Type = "NPM"});
    token_ = p_.IssueToken("alice");
    peers::ClientEnv(home_.path(), extra_env_);
    npm_ = peers::Which("npm");
    if (npm_.empty() || peers::VerdaccioPath().empty()) GTEST_SKIP() << "npm or verdaccio is missing";
    ASSERT_TRUE(vd_.Start(home_.Join("vd"), Cloud() ? "/alice/web" : "/web"));
    // The repository host takes the token as the Basic password of "tavrin".
    std::string npm_token = vd_.AddUser("tavrin", token_);
    ASSERT_FALSE(npm_token.empty());
    std::string host = vd_.URL().substr(std::string("http:").size());
    home_.Write(".npmrc", "registry=" + Repo() + "/\n" + host + (Cloud() ? "/alice/web/" : "/web/") +
                              ":_authToken=" + npm_token + "\n");
  }

  std::string Repo() const { return vd_.URL() + (Cloud() ? "/alice/web" : "/web"); }
  testutil::RunResult Tav(std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry-url", vd_.URL()});
    return PanelTest::Tav(std::move(args));
  }
  testutil::RunResult Npm(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), npm_);
    return testutil::Run({.argv = std::move(args), .env = Env(), .cwd = cwd, .timeout = std::chrono::minutes(2)});
  }
  // A package made by npm pack; the path of its tarball.
  std::string Pack(const std::string& name, const std::string& version, const std::string& extra = "") {
    std::string dir = "src-" + name + "-" + version;
    home_.Write(dir + "/package.json",
                "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"license\":\"MIT\"" + extra + "}\n");
    home_.Write(dir + "/index.js", "module.exports = \"" + name + "@" + version + "\";\n");
    home_.Write(dir + "/README.md", "# " + name + "\n");
    auto pack = Npm({"pack", "--pack-destination", home_.path()}, home_.Join(dir));
    EXPECT_EQ(pack.exit_code, 0) << pack.err;
    return home_.Join(name + "-" + version + ".tgz");
  }

  std::string npm_;
  peers::VerdaccioPeer vd_;
};

TEST_P(NpmTransfer, PushedTarballInstallsWithItsIntegrity) {
  std::string tgz = Pack("peer-pushed", "1.2.0");
  auto push = Tav({"push", "npm", tgz, "--repo", "web", "--tag", "stable", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("\"name\":\"peer-pushed\""));
  EXPECT_THAT(push.out, HasSubstr("\"version\":\"1.2.0\""));

  auto integrity = Npm({"view", "peer-pushed@1.2.0", "dist.integrity"}, home_.path());
  ASSERT_EQ(integrity.exit_code, 0) << integrity.err;
  EXPECT_EQ(base::TrimSpace(integrity.out), SRI512(ReadFile(tgz)));
  auto tags = Npm({"view", "peer-pushed", "dist-tags.stable"}, home_.path());
  EXPECT_EQ(base::TrimSpace(tags.out), "1.2.0");

  home_.Write("app/package.json", "{\"name\":\"app\",\"version\":\"0.0.0\",\"private\":true}\n");
  auto install = Npm({"install", "peer-pushed@1.2.0", "--no-audit", "--no-fund"}, home_.Join("app"));
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(home_.Read("app/node_modules/peer-pushed/index.js"), "module.exports = \"peer-pushed@1.2.0\";\n");

  // The upload offered the credential at once, one request with its exact length.
  int puts = 0;
  for (const auto& r : vd_.Requests()) {
    if (r.Method != "PUT") continue;
    ++puts;
    EXPECT_THAT(r.Header("Authorization"), ::testing::StartsWith("Basic "));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  }
  EXPECT_EQ(puts, 1);

  // A private package is refused before anything is sent.
  std::string priv = Pack("peer-private", "1.0.0", ",\"private\":true");
  std::size_t sent = vd_.Requests().size();
  auto refused = Tav({"push", "npm", priv, "--repo", "web"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("peer-private@1.0.0 is marked \"private\": true in package.json"));
  EXPECT_EQ(vd_.Requests().size(), sent);
}

TEST_P(NpmTransfer, DownloadGivesTheBytesNpmPublished) {
  std::string src = Pack("peer-dl", "2.0.0");
  std::filesystem::create_directories(home_.Join("packed"));
  std::filesystem::rename(src, home_.Join("packed/peer-dl-2.0.0.tgz"));
  src = home_.Join("packed/peer-dl-2.0.0.tgz");
  auto publish = Npm({"publish", src}, home_.path());
  ASSERT_EQ(publish.exit_code, 0) << publish.err;
  std::size_t before = vd_.Requests().size();

  auto dl = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_THAT(dl.out, HasSubstr("sha512,sha1"));
  // npm publish sends the packed file as it is.
  EXPECT_EQ(ReadFile(home_.Join("out/peer-dl-2.0.0.tgz")), ReadFile(src));
  EXPECT_EQ(Entries(home_.Join("out")), std::vector<std::string>{"peer-dl-2.0.0.tgz"});

  // The private repository: anonymous first, then Basic after the 401, and
  // the tarball with the learned scheme at once.
  auto reqs = vd_.Requests();
  std::vector<std::string> seen;
  for (std::size_t i = before; i < reqs.size() && seen.size() < 3; ++i) {
    seen.push_back(reqs[i].Method + " " +
                   (reqs[i].HasHeader("Authorization") ? reqs[i].Header("Authorization").substr(0, 5) : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET -", "GET Basic", "GET Basic"}));

  // An existing file is kept without --force; --force replaces it.
  home_.Write("out/peer-dl-2.0.0.tgz", "old");
  auto kept = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out")});
  EXPECT_EQ(kept.exit_code, 2);
  EXPECT_THAT(kept.err, HasSubstr("already exists; pass --force to replace it"));
  EXPECT_EQ(home_.Read("out/peer-dl-2.0.0.tgz"), "old");
  auto forced = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out"), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(ReadFile(home_.Join("out/peer-dl-2.0.0.tgz")), ReadFile(src));

  // Without a credential the 401 is explained.
  token_.clear();
  auto anon = Tav(
      {"download", "npm", "peer-dl", "--repo", "web", "--owner", Cloud() ? "alice" : "", "--dir", home_.Join("anon")});
  EXPECT_EQ(anon.exit_code, 4) << anon.err;
  EXPECT_THAT(anon.err, HasSubstr("the repository requires credentials (HTTP 401) for "));
  EXPECT_THAT(anon.err, HasSubstr("Run 'tav auth login'"));
  EXPECT_TRUE(Entries(home_.Join("anon")).empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, NpmTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
