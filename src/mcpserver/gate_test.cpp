/*
 * Tests the write gate through a gated server. The fixture supplies a Whoami answer and a clock
 * that the test sets, keeps every sent message, and reads tool counts from tools/list answers. The
 * cases cover the listing per kind of credential, the 30-second recheck, one notification per
 * change, and calls of tools just withdrawn or just permitted. They also cover the read-only and
 * all-writes modes, requests during a blocked check, and a decision table for permitted.
 */
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "mcpserver/testing_test.h"

namespace tav::mcpserver {
namespace {

using testing::answers;
using testing::kInit;
using testing::request;

// The host and user are fixed; only the credential type, the scopes and the high-impact consent
// vary between cases.
Identity credential(std::string type, std::vector<std::string> scopes, std::optional<bool> highImpact = std::nullopt) {
  Identity id;
  id.Host = "tavrin.example";
  id.Product = "cloud";
  id.APIURL = "https://tavrin.example";
  id.Username = "alice";
  id.CredentialType = std::move(type);
  id.Scopes = std::move(scopes);
  id.HighImpact = highImpact;
  return id;
}

// A gated server whose credential the test sets, with a clock it moves.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the lock and before the answer, so asked_ also counts asks that fail because
    // no credential is set.
    deps_.Whoami = [this](const base::Context&) -> base::Result<Identity> {
      ++asked_;
      std::lock_guard lock(mu_);
      if (!who_) return base::Errorf("not logged in");
      return *who_;
    };
    deps_.Now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    s_ = newServer("1", Mode::kGated, deps_, testing::stubWrites());
    // Every sent message is kept in order; the helpers read the last one as the answer.
    s_->impl()->send = [this](const json& m, std::size_t) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
    };
    s_->impl()->handle(base::Context::Background(), kInit, nullptr);
  }
  void set(std::optional<Identity> who) {
    std::lock_guard lock(mu_);
    who_ = std::move(who);
  }
  void advance(int seconds) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(std::chrono::seconds(seconds));
  }
  // tools/list through the gate; the number of tools listed.
  std::size_t list() {
    // With no runner the request is handled inline, so when handle returns, its answer is the last
    // message sent, after any list-changed notification its check produced.
    s_->impl()->handle(base::Context::Background(), request(1, "tools/list"), nullptr);
    std::lock_guard lock(mu_);
    return sent_.back()["result"]["tools"].size();
  }
  int notifications() {
    std::lock_guard lock(mu_);
    int n = 0;
    // Only list-changed notifications count; answers and other messages add zero.
    for (const json& m : sent_) n += m.value("method", "") == "notifications/tools/list_changed";
    return n;
  }
  json whoami() {
    // The whoami tool asks Whoami itself, so each call also adds to asked_.
    s_->impl()->handle(base::Context::Background(), request(2, "tools/call", {{"name", "whoami"}}), nullptr);
    std::lock_guard lock(mu_);
    return sent_.back()["result"];
  }

  Deps deps_;
  std::shared_ptr<Server> s_;
  std::mutex mu_;
  std::optional<Identity> who_;
  // Only advance moves this clock, so the 30-second window is tested exactly.
  base::Time now_ = base::Time::Date(2026, 12, 14, 12, 0, 0);
  std::vector<json> sent_;
  std::atomic<int> asked_{0};
};

TEST_F(Gate, ListedToolsFollowTheCredential) {
  struct Case {
    const char* name;
    std::optional<Identity> who;
    std::size_t tools;
    bool writes, destructive;
  };
  ASSERT_EQ(testing::readCount(), 21u) << "the counts below hold the 21 read tools";
  const std::vector<Case> cases = {
      {"unknown", std::nullopt, 21, false, false},
      {"session", credential("session", {}), 58, true, true},
      {"browser sign-in, no scopes, no consent", credential("browser-sign-in", {}, false), 43, true, true},
      {"browser sign-in, no scopes, consent", credential("browser-sign-in", {}, true), 58, true, true},
      {"browser sign-in with repo:read", credential("browser-sign-in", {"repo:read"}), 21, false, false},
      {"token repo:manage", credential("personal-access-token", {"repo:read", "repo:manage"}), 58, true, true},
      {"token repo:manage, no consent", credential("personal-access-token", {"repo:manage"}, false), 43, true, true},
      {"token repo:write", credential("personal-access-token", {"repo:read", "repo:write"}), 22, true, false},
      {"token repo:read", credential("personal-access-token", {"repo:read"}), 21, false, false},
      {"token without scopes", credential("access-token", {}), 21, false, false},
      {"token with an unknown scope", credential("access-token", {"repo:admin"}), 21, false, false},
  };
  // The 37 stand-ins are the write tools.
  for (const auto& tc : cases) {
    set(tc.who);
    // More than 30 seconds, so each case's list runs a fresh check instead of reusing the previous
    // case's listing.
    advance(31);
    EXPECT_EQ(list(), tc.tools) << tc.name;
    json w = whoami();
    if (tc.who) {
      EXPECT_EQ(w["structuredContent"]["writesEnabled"], tc.writes) << tc.name;
      EXPECT_EQ(w["structuredContent"]["destructiveEnabled"], tc.destructive) << tc.name;
    } else {
      // With no credential, the whoami tool itself fails.
      EXPECT_EQ(w["isError"], true);
    }
  }
}

TEST_F(Gate, ChecksAtMostEvery30Seconds) {
  set(credential("session", {}));
  // The first list always asks, since no check has happened yet.
  EXPECT_EQ(list(), testing::readCount() + 37);
  EXPECT_EQ(asked_, 1);
  advance(10);
  list();
  EXPECT_EQ(asked_, 1);
  advance(21);  // 31 seconds after the first check
  list();
  EXPECT_EQ(asked_, 2);
  // A failing check is not repeated within 30 seconds either.
  set(std::nullopt);
  // Whoami now fails, so every write tool goes; the failed check is stamped like a good one.
  advance(31);
  EXPECT_EQ(list(), testing::readCount());
  EXPECT_EQ(asked_, 3);
  set(credential("session", {}));
  advance(5);
  // Only 5 seconds after the failed check, so there is no new ask and the restored session is not
  // seen yet.
  EXPECT_EQ(list(), testing::readCount());
  EXPECT_EQ(asked_, 3);
}

TEST_F(Gate, ALostScopeRemovesToolsWithOneNotification) {
  set(credential("personal-access-token", {"repo:manage"}));
  EXPECT_EQ(list(), testing::readCount() + 37);
  int before = notifications();
  // The first check added all 37 write tools with a single notification.
  EXPECT_EQ(before, 1);
  set(credential("personal-access-token", {"repo:write"}));
  advance(31);
  // Dropping from repo:manage to repo:write removes 36 tools, announced once.
  EXPECT_EQ(list(), testing::readCount() + 1);
  EXPECT_EQ(notifications(), before + 1);
  // Nothing changes, nothing is announced.
  advance(31);
  EXPECT_EQ(list(), testing::readCount() + 1);
  EXPECT_EQ(notifications(), before + 1);
}

TEST_F(Gate, ACallOfAWithdrawnToolFindsNoSuchTool) {
  set(credential("session", {}));
  EXPECT_EQ(list(), testing::readCount() + 37);
  set(credential("personal-access-token", {"repo:read"}));
  advance(31);
  // The call runs the gate first; that check withdraws create_repo, so the lookup that follows
  // fails with -32602.
  s_->impl()->handle(base::Context::Background(),
                     request(7, "tools/call", {{"name", "create_repo"}, {"arguments", json::object()}}), nullptr);
  std::lock_guard lock(mu_);
  EXPECT_EQ(sent_.back()["error"]["code"], -32602);
}

TEST_F(Gate, AWriteToolJustPermittedIsFoundByTheFirstCall) {
  set(credential("session", {}));
  // No list came first, so this call runs the first check, which adds the tool before the call
  // looks it up.
  s_->impl()->handle(base::Context::Background(),
                     request(7, "tools/call", {{"name", "trigger_scan"}, {"arguments", json::object()}}), nullptr);
  std::lock_guard lock(mu_);
  EXPECT_EQ(sent_.back()["result"]["structuredContent"]["called"], "trigger_scan");
}

TEST(GateModes, ReadOnlyNeverChangesAndReportsNoWrites) {
  Deps deps;
  int asked = 0;
  deps.Whoami = [&](const base::Context&) -> base::Result<Identity> {
    ++asked;
    return credential("session", {});
  };
  auto s = newServer("1", Mode::kReadOnly, deps, testing::stubWrites());
  answers(*s, kInit);
  EXPECT_EQ(testing::toolCount(*s), testing::readCount());
  auto a = answers(*s, request(2, "tools/call", {{"name", "whoami"}}));
  EXPECT_EQ(a[0]["result"]["structuredContent"]["writesEnabled"], false);
  EXPECT_EQ(a[0]["result"]["structuredContent"]["destructiveEnabled"], false);
  EXPECT_EQ(asked, 1) << "only whoami itself asked";

  Deps all;
  all.Whoami = deps.Whoami;
  auto w = newServer("1", Mode::kAllWrites, all, testing::stubWrites());
  answers(*w, kInit);
  EXPECT_EQ(testing::toolCount(*w), testing::readCount() + 37);
  auto b = answers(*w, request(2, "tools/call", {{"name", "whoami"}}));
  EXPECT_EQ(b[0]["result"]["structuredContent"]["writesEnabled"], true);
  EXPECT_EQ(b[0]["result"]["structuredContent"]["destructiveEnabled"], true);
}

// While one request waits for the panel to say who the credential is, a
// read goes on at once and a write call waits for the answer.
TEST(GateConcurrency, TheCheckHoldsNoLockAcrossTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Deps deps;
  // Signals entered, then blocks until release, so the test knows the check has begun and
  // checking_ is set.
  deps.Whoami = [&](const base::Context&) -> base::Result<Identity> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return credential("personal-access-token", {"repo:read"});
  };
  auto s = newServer("1", Mode::kGated, deps, testing::stubWrites());
  std::mutex sentMu;
  std::vector<json> sent;
  s->impl()->send = [&](const json& m, std::size_t) {
    std::lock_guard lock(sentMu);
    sent.push_back(m);
  };
  auto ctx = base::Context::Background();
  s->impl()->handle(ctx, kInit, nullptr);
  // A session-free list starts the check and blocks in Whoami.
  std::thread first([&] { s->impl()->handle(ctx, request(1, "tools/list"), nullptr); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // A read call during the check is answered while the check still runs.
  s->impl()->handle(ctx, request(2, "tools/call", {{"name", "list_repos"}, {"arguments", {{"limit", 500}}}}), nullptr);
  {
    // Reaching here means the read did not wait for the blocked check; had sync held its lock
    // across Whoami, this thread would hang.
    std::lock_guard lock(sentMu);
    ASSERT_EQ(sent.back()["id"], 2);
  }
  // A write call waits for the check, then finds the tool withdrawn.
  std::thread writer([&] {
    // This call either waits while checking_ is set or arrives after the check ended; either way
    // create_repo is already withdrawn when it is looked up.
    s->impl()->handle(ctx, request(3, "tools/call", {{"name", "create_repo"}, {"arguments", json::object()}}), nullptr);
  });
  {
    std::lock_guard lock(mu);
    // Whoami then answers repo:read, which permits no write tool.
    release = true;
  }
  cv.notify_all();
  // Both threads finish before the messages are read, so sent is complete.
  first.join();
  writer.join();
  std::lock_guard lock(sentMu);
  json answer3;
  // The answer is found by id because the two threads' messages may arrive in either order.
  for (const json& m : sent) {
    if (m.contains("id") && m["id"] == 3) answer3 = m;
  }
  EXPECT_EQ(answer3["error"]["code"], -32602) << answer3.dump();
}

TEST(Permits, DecisionTable) {
  // Replaces isHighImpact so the table does not depend on the catalogue: only delete_repo is high
  // impact.
  auto hi = [](std::string_view name) { return name == "delete_repo"; };
  struct Case {
    std::optional<Identity> who;
    std::string tool, scope;
    bool want;
  };
  ASSERT_EQ(testing::readCount(), 21u) << "the counts below hold the 21 read tools";
  // Rows to note: a session without consent still loses delete_repo but keeps create_repo, and a
  // repo:write token cannot reach a repo:manage tool, while repo:manage covers repo:write.
  const std::vector<Case> cases = {
      {std::nullopt, "trigger_scan", "repo:write", false},
      {credential("session", {}), "delete_repo", "repo:manage", true},
      {credential("session", {}, false), "delete_repo", "repo:manage", false},
      {credential("session", {}, false), "create_repo", "repo:manage", true},
      {credential("personal-access-token", {"repo:write"}), "trigger_scan", "repo:write", true},
      {credential("personal-access-token", {"repo:write"}), "create_repo", "repo:manage", false},
      {credential("personal-access-token", {"repo:manage"}), "trigger_scan", "repo:write", true},
      {credential("personal-access-token", {"repo:read"}), "trigger_scan", "repo:write", false},
      {credential("personal-access-token", {"repo:manage"}, false), "delete_repo", "repo:manage", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(permitted(tc.who, tc.tool, tc.scope, hi), tc.want)
        << (tc.who ? tc.who->CredentialType : "none") << " " << tc.tool;
  }
  // The catalogue's own test, checked directly; an unknown name counts as not high impact.
  EXPECT_TRUE(isHighImpact("delete_repo"));
  EXPECT_FALSE(isHighImpact("revoke_deploy_token"));
  EXPECT_FALSE(isHighImpact("no_such_tool"));
}

}  // namespace
}  // namespace tav::mcpserver
