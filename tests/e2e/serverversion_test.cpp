// The Tavrin OS version check with hostile answers: whatever the server
// reports is judged, quoted and remembered without harm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "panel/panel.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

class ServerVersion : public e2e::PanelTest {
 protected:
  void SetUp() override {
    p_.Start(panel::Edition::kOS);
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
    token_ = p_.IssueToken("alice");
    // A stored profile, so that the answer is remembered in hosts.yml.
    home_.Write("cfg/hosts.yml", p_.HostPort() + ":\n  product: os\n  api_url: " + p_.BaseURL() +
                                     "\n  registry_url: " + p_.BaseURL() + "\n");
  }

  int InfoRequests() const {
    int n = 0;
    for (const auto& r : p_.Requests()) n += r.Path == "/api/info";
    return n;
  }
};

// Releases tens of thousands of characters long: not a release, so a
// warning, and the answer is written to hosts.yml and read back by the next
// command, which asks nothing.
TEST_P(ServerVersion, AHugeBuildNameIsAWarningAndIsRemembered) {
  const std::string release =
      GetParam() == panel::Edition::kOS ? std::string(60000, '7') : "2026-01-01T" + std::string(60000, '0');
  p_.With([&](panel::State& s) { s.Release = release; });
  for (int run = 0; run < 2; ++run) {
    auto r = TavBare({"--hostname", p_.HostPort(), "repo", "list"});
    ASSERT_EQ(r.exit_code, 0) << "run " << run << ": " << r.err.substr(0, 300);
    EXPECT_THAT(r.out, HasSubstr("libs"));
    if (run == 0) {
      EXPECT_THAT(r.err, HasSubstr("which is not a release"));
    }
    EXPECT_EQ(InfoRequests(), 1) << "run " << run;
  }
  EXPECT_THAT(home_.Read("cfg/hosts.yml"), HasSubstr(release));
  auto list = TavBare({"--hostname", p_.HostPort(), "config", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err.substr(0, 300);
}

// The parameter picks the shape of the release text, not the edition: the
// check exists only on Tavrin OS.
INSTANTIATE_TEST_SUITE_P(Shapes, ServerVersion, e2e::kEditions, [](const auto& info) {
  return std::string(info.param == panel::Edition::kOS ? "Digits" : "Timestamp");
});

}  // namespace
}  // namespace tav
