// The write gate as an agent's client meets it: the SDK client drives
// `tav mcp` with a personal access token whose rights the test changes on
// the panel while the session runs, and sees the write tools leave and come
// back, announced by notifications/tools/list_changed.
//
// The gate asks who the credential is at most every 30 seconds. Instead of
// waiting, the test runs tav under libfaketime and moves its wall clock
// forward between the steps; the monotonic clock (timeouts) stays real.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/mcp_fixture.h"
#include "testutil/peer.h"

namespace tav::e2e {
namespace {

const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The write tools the gate lists for a token with repo:manage; this branch
// of the tool set may make more, these are always among them.
const std::vector<std::string> kManageTools = {"set_retention_policy", "set_retention_status", "run_retention",
                                               "set_docker_cleanup_policy", "add_maven_signing_key"};

class McpGate : public McpPanelTest {
 protected:
  void SetUp() override {
    if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
    if (::access(kFaketime, R_OK) != 0)
      TAV_PEER_MISSING() << "libfaketime is not installed; run scripts/install-deps.sh --test";
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "MAVEN"});
    p_.With([](panel::State& s) { s.FindRepo("alice", "libs")->Retention = panel::RetentionPolicy{.Enabled = true}; });
    token_ = p_.IssueToken("alice", panel::kAllScopes, "agent");
    SetClock(0);
    extra_env_ = {{"LD_PRELOAD", kFaketime},
                  {"FAKETIME_TIMESTAMP_FILE", home_.Join("clock")},
                  {"FAKETIME_NO_CACHE", "1"},
                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                  // The sanitizer runtime of an instrumented tav need not come first.
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  }

  // tav's wall clock runs seconds ahead of the real one from now on.
  void SetClock(int seconds) {
    std::string tmp = home_.Join("clock.tmp");
    std::ofstream(tmp) << "+" << seconds << "\n";
    std::filesystem::rename(tmp, home_.Join("clock"));
  }

  void SetToken(const std::function<void(panel::Token&)>& change) {
    p_.With([&](panel::State& s) { change(*s.FindToken(token_)); });
  }

  std::string Signal(int step) const { return home_.Join("reached-" + std::to_string(step)); }
  std::string Go(int step) const { return home_.Join("go-" + std::to_string(step)); }

  // Waits until the client has reached step; false when it ended first or
  // after 30 seconds.
  bool Reached(int step) const {
    for (int waited = 0; waited < 30000 && !finished_; waited += 10) {
      if (std::filesystem::exists(Signal(step))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Release(int step) const { std::ofstream(Go(step)) << ""; }

  std::atomic<bool> finished_{false};
};

std::vector<std::string> names(const json& tools) { return tools.get<std::vector<std::string>>(); }

TEST_P(McpGate, ATokenThatLosesAndRegainsItsRightsSeesTheWriteToolsLeaveAndReturn) {
  auto c = SdkCall;
  const json change = c("set_retention_policy", {{"repo", "libs"}, {"keep_last", 4}});
  const json whoami = c("whoami", json::object());
  json steps = json::array();
  for (int i = 0; i < 3; ++i) {
    steps.push_back({{"signal", Signal(i)}, {"waitFor", Go(i)}, {"awaitListChanged", i + 2}});
  }
  steps[0]["calls"] = {change, whoami, c("get_retention_policy", {{"repo", "libs"}})};
  steps[1]["calls"] = {change, whoami};
  steps[2]["calls"] = {whoami};

  json report;
  std::thread client([&] {
    report = RunSdk(json::array({whoami}), {}, "2025-11-25", steps);
    finished_ = true;
  });
  {
    // Whatever happens here, the client is let go and waited for.
    struct atExit {
      std::function<void()> fn;
      ~atExit() { fn(); }
    } guard{[&] {
      for (int i = 0; i < 3; ++i) Release(i);
      client.join();
    }};
    // Step 0: the token keeps only repo:read.
    ASSERT_TRUE(Reached(0));
    SetToken([](panel::Token& t) { t.Scopes = {"repo:read"}; });
    SetClock(40);
    Release(0);
    // Step 1: repo:manage again.
    ASSERT_TRUE(Reached(1));
    SetToken([](panel::Token& t) { t.Scopes = {"repo:read", "repo:manage"}; });
    SetClock(80);
    Release(1);
    // Step 2: the token is revoked.
    ASSERT_TRUE(Reached(2));
    SetToken([](panel::Token& t) { t.Revoked = true; });
    SetClock(120);
    Release(2);
  }
  ASSERT_TRUE(report.contains("steps")) << report.dump();
  ASSERT_EQ(report["steps"].size(), 3u) << report.dump();

  // At first every write tool is listed: one change, the first listing.
  for (const auto& t : kManageTools) EXPECT_THAT(names(report["tools"]), ::testing::Contains(t));
  EXPECT_EQ(report["calls"][0]["validated"], true);

  // Without repo:manage the write tools are gone, the read tools stay; a
  // call of a withdrawn tool finds no such tool and nothing is changed.
  const json& lost = report["steps"][0];
  for (const auto& t : kManageTools) EXPECT_THAT(names(lost["tools"]), ::testing::Not(::testing::Contains(t)));
  EXPECT_THAT(names(lost["tools"]), ::testing::Contains("get_retention_policy"));
  EXPECT_EQ(lost["listChanged"], 2);
  EXPECT_EQ(lost["calls"][0]["isError"], true) << lost["calls"][0].dump();
  EXPECT_THAT(lost["calls"][0].value("error", ""), ::testing::HasSubstr("Unknown tool: set_retention_policy"));
  EXPECT_EQ(lost["calls"][1]["structured"]["writesEnabled"], false);
  EXPECT_EQ(lost["calls"][1]["structured"]["scopes"], json({"repo:read"}));
  EXPECT_EQ(lost["calls"][2]["isError"], false) << lost["calls"][2].dump();

  // repo:manage again: they come back, announced once more, and work.
  const json& back = report["steps"][1];
  for (const auto& t : kManageTools) EXPECT_THAT(names(back["tools"]), ::testing::Contains(t));
  EXPECT_EQ(back["listChanged"], 3);
  EXPECT_EQ(back["calls"][0]["isError"], false) << back["calls"][0].dump();
  EXPECT_EQ(back["calls"][0]["validated"], true);
  EXPECT_EQ(back["calls"][0]["structured"]["keepLastN"], 4);
  EXPECT_EQ(back["calls"][1]["structured"]["writesEnabled"], true);
  EXPECT_EQ(back["calls"][1]["structured"]["destructiveEnabled"], true);

  // Revoked: who the credential is cannot be told, so no write tool is left.
  const json& revoked = report["steps"][2];
  for (const auto& t : kManageTools) EXPECT_THAT(names(revoked["tools"]), ::testing::Not(::testing::Contains(t)));
  EXPECT_EQ(revoked["listChanged"], 4);
  EXPECT_EQ(revoked["calls"][0]["isError"], true);
  EXPECT_EQ(report["listChanged"], 4);

  // The one change that went through is the one made while it was allowed.
  std::vector<std::string> puts;
  for (const auto& r : p_.Requests()) {
    if (r.Method == "PUT") puts.push_back(r.Path);
  }
  EXPECT_THAT(puts, ::testing::ElementsAre(Own("libs") + "/retention-policy"));
}

INSTANTIATE_TEST_SUITE_P(Editions, McpGate, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
