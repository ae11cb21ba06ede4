// Signing panel requests with TAVRIN_TOKEN or a stored credential, as a user
// meets it: the token reaches the panel and never the user's screen, not even
// in the --debug dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "panel/panel.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Credentials : public e2e::PanelTest {
 protected:
  void SetUp() override {
    p_.Start(GetParam());
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
    canary_ = p_.AddToken({.Value = "tvu-canary-e2e-5f4e3d2c1b0a", .Username = "alice"});
    // No session bus: the keyring is unusable and the plain file is used.
    extra_env_ = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Join("no-bus")},
                  {"XDG_RUNTIME_DIR", home_.Join("run")}};
  }

  // tav on alice's repositories, with env laid over the fixture's.
  testutil::RunResult Tav(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    auto saved = extra_env_;
    for (const auto& [k, v] : env) extra_env_[k] = v;
    args.insert(args.begin(), {"--owner", "alice"});
    auto r = PanelTest::Tav(std::move(args));
    extra_env_ = std::move(saved);
    return r;
  }

  // Every request to the panel API other than the unsigned ones (sign-in
  // routes and the version check) carried exactly the bearer token.
  void ExpectSignedWith(const std::string& token) {
    auto requests = p_.Requests();
    ASSERT_FALSE(requests.empty());
    bool any_signed = false;
    for (const auto& r : requests) {
      if (r.Path.rfind("/api/auth", 0) == 0 || r.Path == "/api/info") {
        EXPECT_FALSE(r.HasHeader("Authorization")) << r.Path;
        continue;
      }
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.Method << " " << r.Path;
      any_signed = true;
    }
    EXPECT_TRUE(any_signed);
  }

  std::string canary_;
};

TEST_P(Credentials, EnvironmentTokenSignsAndNeverShows) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"repo", "list", "--debug"}, {"repo", "get", "libs", "--output", "json", "--debug"}}) {
    auto r = Tav(args, {{"TAVRIN_TOKEN", canary_}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("libs"));
    EXPECT_THAT(r.err, HasSubstr("/api/repos"));          // the dump is there...
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary_)));  // ...without the token
  }
  ExpectSignedWith(canary_);
  // Nothing was stored.
  EXPECT_EQ(home_.Read("cfg/credentials.json"), "");
}

TEST_P(Credentials, StoredTokenSigns) {
  std::string record =
      nlohmann::json{{"v", 1}, {"kind", "pat"}, {"token", canary_}, {"apiOrigin", p_.BaseURL()}}.dump();
  home_.Write("cfg/credentials.json", nlohmann::json{{p_.HostPort(), record}}.dump());
  auto r = Tav({"repo", "list", "--debug", "--insecure-storage"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("libs"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary_)));
  ExpectSignedWith(canary_);
}

TEST_P(Credentials, AnOldBareTokenStillSigns) {
  home_.Write("cfg/credentials.json", nlohmann::json{{p_.HostPort(), canary_}}.dump());
  auto r = Tav({"repo", "list", "--insecure-storage"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary_)));
  ExpectSignedWith(canary_);
}

// A Tavrin OS server that reports a build that is not a release is quoted
// in a warning; the server may have put the user's token in that text, and
// it is printed only after the token is known to the redactor.
TEST_P(Credentials, ABuildNameQuotingTheTokenIsRedacted) {
  if (GetParam() != panel::Edition::kOS) GTEST_SKIP() << "Tavrin Cloud has no version check";
  p_.With([&](panel::State& s) { s.Release = "snapshot-" + canary_ + "-x"; });
  std::string record =
      nlohmann::json{{"v", 1}, {"kind", "pat"}, {"token", canary_}, {"apiOrigin", p_.BaseURL()}}.dump();
  const std::pair<std::vector<std::string>, std::map<std::string, std::string>> runs[] = {
      {{"repo", "list"}, {{"TAVRIN_TOKEN", canary_}}},
      {{"repo", "list", "--insecure-storage"}, {}},
  };
  for (const auto& [args, env] : runs) {
    home_.Write("cfg/credentials.json", env.empty() ? nlohmann::json{{p_.HostPort(), record}}.dump() : "{}");
    home_.Write("cfg/hosts.yml", "");  // no remembered check: ask the server again
    auto r = Tav(args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("reports the build \"snapshot-[REDACTED]-x\", which is not a release"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary_)));
  }
}

TEST_P(Credentials, ACredentialIssuedForAnotherOriginIsNotSent) {
  std::string record =
      nlohmann::json{{"v", 1}, {"kind", "pat"}, {"token", canary_}, {"apiOrigin", "https://old.example"}}.dump();
  home_.Write("cfg/credentials.json", nlohmann::json{{p_.HostPort(), record}}.dump());
  auto r = Tav({"repo", "list", "--insecure-storage"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("was issued for https://old.example"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary_)));
  for (const auto& req : p_.Requests()) EXPECT_NE(req.Header("Authorization"), "Bearer " + canary_);
}

TEST_P(Credentials, ARefusedTokenExitsFour) {
  auto r = Tav({"repo", "list"}, {{"TAVRIN_TOKEN", "tvu-not-a-token-of-this-panel"}});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Hint: "));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tvu-not-a-token-of-this-panel")));
}

INSTANTIATE_TEST_SUITE_P(Editions, Credentials, ::testing::Values(panel::Edition::kOS, panel::Edition::kCloud),
                         [](const auto& info) { return std::string(panel::EditionName(info.param)); });

}  // namespace
}  // namespace tav
