/*
 * Tests token sources against an in-memory store, a fake clock and a refresher that can be held
 * mid-call. The SourceTest fixture wires these into SourceOptions. It records every registered
 * secret and sends warnings through a redactor that knows a canary value. Most tests store a
 * session, build a source, move the clock and call Token(). They then check the answered token,
 * the number of refresh calls and what ended up in the store. Concurrency tests hold the refresher
 * so that callers pile onto one in-flight refresh before it is released.
 */
#include "auth/source.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/fakes_test.h"
#include "base/format.h"
#include "errs/errs.h"
#include "iostreams/iostreams.h"

namespace tav::auth {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::MemStore;
using ::testing::Not;
using testing::SessionJWT;

// Registered with the redactor in the fixture's constructor. The destructor checks that it never
// appears in the warning output; one test also passes it as TAVRIN_TOKEN.
const std::string kCanary = "tvu-canary-source-5a4b3c2d1e";
const std::string kHost = "tavrin.example";
const std::string kAPI = "https://tavrin.example/api";
const base::Time kStart = base::Time::Date(2026, 12, 14, 9, 0);

// A refresher that counts its calls and answers what the test says; it can
// hold every call until released.
class FakeRefresher : public Refresher {
 public:
  using Answer = std::function<base::Result<Tokens>(const secret::String&)>;
  explicit FakeRefresher(Answer answer) : answer_(std::move(answer)) {}

  // The call is counted and waiters are notified before it blocks, so WaitCalls(1) returns while
  // the call is still held. The answer runs outside the lock, so a throwing answer leaves mu_
  // unlocked.
  base::Result<Tokens> Refresh(const base::Context&, const secret::String& refresh_token) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    lock.unlock();
    return answer_(refresh_token);
  }
  // Must be called before the refresh starts for the call to be held.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
};

class SourceTest : public ::testing::Test {
 public:
  SourceTest() { redactor_->Register(kCanary); }
  // Releasing first lets a detached refresh thread that is still held finish. The canary check
  // then covers every warning written during the test.
  ~SourceTest() override {
    if (refresher_) refresher_->Release();
    EXPECT_THAT(warn_->str(), Not(HasSubstr(kCanary)));
  }

  SourceOptions Options(std::map<std::string, std::string> env = {}) {
    SourceOptions opts;
    opts.Host = kHost;
    opts.APIURL = kAPI;
    opts.Env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    opts.Store = store_;
    // Returns an error when refresher_ is null; one case uses this to stand in a backend that
    // cannot be built.
    opts.Refresher = [this]() -> base::Result<std::shared_ptr<Refresher>> {
      if (!refresher_) return base::Error::New("no backend in this test");
      return std::shared_ptr<Refresher>(refresher_);
    };
    // Locked because the background refresh thread also registers secrets.
    opts.Register = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      registered_.emplace_back(s);
    };
    opts.Warn = std::make_shared<iostreams::RedactingWriter>(redactor_, warn_);
    // The clock is captured as its own shared pointer rather than through this.
    opts.Now = [clock = clock_] { return clock->Now(); };
    return opts;
  }
  std::shared_ptr<TokenSource> Source(SourceOptions opts) {
    auto source = NewSource(ctx_, std::move(opts));
    EXPECT_TRUE(source.ok()) << source.error().Message();
    return source.ok() ? *source : nullptr;
  }
  // A session stored for the host that expires after left.
  std::string StoreSession(base::Duration left, const std::string& mark = "old", std::string refresh = "refresh-old") {
    // The token's embedded expiry and the stored ExpiresAt are both now+left. The stored origin
    // matches kAPI, and the username is alice.
    std::string token = SessionJWT(clock_->Now().Add(left), mark);
    store_->PutCredential(kHost, {"session", secret::String(token), secret::String(std::move(refresh)), "alice",
                                  "https://tavrin.example", clock_->Now().Add(left)});
    return token;
  }
  // A refresher that answers a new session valid for an hour.
  void RefreshWith(const std::string& mark, std::string refresh = "refresh-new", std::string user = "") {
    // The new session's expiry is read from the clock when the refresher answers, one hour later.
    // An empty user or refresh token makes the source keep the stored one.
    refresher_ = std::make_shared<FakeRefresher>([this, mark, refresh, user](const secret::String&) {
      return base::Result<Tokens>(Tokens{
          user, secret::String(SessionJWT(clock_->Now().Add(std::chrono::hours(1)), mark)), secret::String(refresh)});
    });
  }
  void RefreshFails(base::Error err) {
    refresher_ = std::make_shared<FakeRefresher>([err](const secret::String&) { return base::Result<Tokens>(err); });
  }
  bool IsRegistered(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(registered_.begin(), registered_.end(), s) != registered_.end();
  }

  base::Context ctx_;
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
  std::shared_ptr<FakeRefresher> refresher_;
  std::shared_ptr<iostreams::Redactor> redactor_ = std::make_shared<iostreams::Redactor>();
  std::shared_ptr<base::StringWriter> warn_ = std::make_shared<base::StringWriter>();
  std::mutex mu_;
  std::vector<std::string> registered_;
};

// The store holds a stored token, so each case shows which source won. A blank value counts as
// unset, and a padded canary is trimmed.
TEST_F(SourceTest, TheEnvironmentTokenWinsAndTheStoreIsNotRead) {
  store_->PutCredential(kHost, {"pat", secret::String("stored-token"), {}, "", "", {}});
  struct Case {
    std::optional<std::string> env;
    std::string want_value, want_origin;
    bool store_read;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "stored-token", "storage", true},
      {" \t\n", "stored-token", "storage", true},
      {"  " + kCanary + " \n", kCanary, "environment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    int gets = store_->Gets();
    std::map<std::string, std::string> env;
    if (c.env) env["TAVRIN_TOKEN"] = *c.env;
    EXPECT_EQ(EnvTokenActive(Options(env).Env), !c.store_read);
    auto source = Source(Options(env));
    auto token = source->Token(ctx_);
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(token->Value.Reveal() == c.want_value);
    EXPECT_EQ(token->Origin, c.want_origin);
    EXPECT_EQ(token->Kind, "pat");
    // Gets counts store reads, so an environment token must leave the count unchanged.
    EXPECT_EQ(store_->Gets() > gets, c.store_read);
    EXPECT_EQ(token->Facts().FromEnv, !c.store_read);
    if (!c.store_read) {
      EXPECT_EQ(token->Host, "");
      EXPECT_TRUE(token->ExpiresAt.IsZero());
      EXPECT_TRUE(IsRegistered(kCanary));
    }
  }
  // No case writes to the store.
  EXPECT_EQ(store_->Sets(), 0);
  EXPECT_FALSE(EnvTokenActive(nullptr));
}

TEST_F(SourceTest, FindsTheProfilesCredentialOrABoundFallback) {
  const std::string refused =
      "the stored credential of tavrin.example was issued for https://old.example, but the API URL is now "
      "https://tavrin.example/api; refusing to send it there. Fix api_url (or --api-url, TAVRIN_API_URL) or run `tav "
      "auth login` again";
  struct Case {
    std::string name;
    // A "legacy" entry stores a bare token rather than an encoded credential, and "damaged" stores
    // text that cannot be decoded.
    std::map<std::string, std::string> stored;  // key -> origin ("legacy" for a bare token, "damaged")
    std::vector<std::string> fallbacks;
    std::string want_key;    // empty when an error is wanted
    std::string want_error;  // the error's text
  };
  const std::vector<Case> cases = {
      {"own credential",
       {{kHost, "https://tavrin.example"}, {"fb.example", "https://tavrin.example"}},
       {"fb.example"},
       kHost,
       ""},
      {"own credential bound to no origin", {{kHost, ""}}, {}, kHost, ""},
      {"own bare token", {{kHost, "legacy"}}, {}, kHost, ""},
      {"same origin written otherwise", {{kHost, "HTTPS://TAVRIN.EXAMPLE:443"}}, {}, kHost, ""},
      {"a fallback bound to the API", {{"fb.example", "https://tavrin.example"}}, {"", "fb.example"}, "fb.example", ""},
      {"a fallback bound elsewhere is skipped",
       {{"fb.example", "https://other.example"}, {"fb2.example", "https://tavrin.example"}},
       {"fb.example", "fb2.example"},
       "fb2.example",
       ""},
      {"only a fallback bound elsewhere",
       {{"fb.example", "https://other.example"}},
       {"fb.example"},
       "",
       "no credentials: not logged in"},
      {"nothing stored", {}, {"fb.example"}, "", "no credentials: not logged in"},
      {"own credential bound elsewhere",
       {{kHost, "https://old.example"}, {"fb.example", "https://tavrin.example"}},
       {"fb.example"},
       "",
       refused},
      {"own record damaged",
       {{kHost, "damaged"}, {"fb.example", "https://tavrin.example"}},
       {"fb.example"},
       "",
       "the stored credential is damaged; run `tav auth login` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore store;
    for (const auto& [key, origin] : c.stored) {
      if (origin == "legacy") {
        store.Put(key, "bare-" + key);
      } else if (origin == "damaged") {
        store.Put(key, "{\"v\":");
      } else {
        store.PutCredential(key, {"pat", secret::String("tok-" + key), {}, "", origin, {}});
      }
    }
    // Without a register function, loading has nothing to record.
    auto found = FindStored(ctx_, store, kHost, c.fallbacks, kAPI, nullptr);
    if (c.want_key.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(found->Key, c.want_key);
  }

  // The refusal is an authentication error (exit 4); nothing stored is the sentinel.
  MemStore store;
  store.PutCredential(kHost, {"pat", secret::String("t"), {}, "", "https://old.example", {}});
  auto refusal = FindStored(ctx_, store, kHost, {}, kAPI, nullptr);
  EXPECT_EQ(errs::ExitCode(refusal.error()), 4);
  // ErrNoCredentials is a sentinel, so identity comparison with == is enough here.
  EXPECT_TRUE(FindStored(ctx_, store, "none.example", {}, kAPI, nullptr).error() == ErrNoCredentials);
}

// The stored access token expired an hour before the clock, yet it is answered unchanged. It comes
// from the fallback key, which is reported as Host.
TEST_F(SourceTest, AnAccessTokenIsUsedAsStoredWithItsExpiry) {
  base::Time expiry = kStart.Add(-std::chrono::hours(1));
  store_->PutCredential("fb.example", {"pat", secret::String("tvb-browser-token"), {}, "", "", expiry});
  auto opts = Options();
  opts.FallbackHosts = {"fb.example"};
  auto token = Source(std::move(opts))->Token(ctx_);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->Host, "fb.example");
  EXPECT_EQ(token->Origin, "storage");
  EXPECT_EQ(token->ExpiresAt, expiry);
  auto facts = token->Facts();
  EXPECT_EQ(facts.Class, errs::TokenClass::kBrowserToken);
  EXPECT_EQ(facts.ExpiresAt, expiry);
  EXPECT_FALSE(facts.FromEnv);
  // Loading registered the stored token with the redactor.
  EXPECT_TRUE(IsRegistered("tvb-browser-token"));
}

TEST(ClassOf, SessionsThenTheMakersPrefixes) {
  const auto& s = errs::ServiceSettings();
  EXPECT_EQ(ClassOf("session", s.browser_token_prefix + "x"), errs::TokenClass::kSession);
  EXPECT_EQ(ClassOf("pat", s.browser_token_prefix + "x"), errs::TokenClass::kBrowserToken);
  EXPECT_EQ(ClassOf("pat", s.user_token_prefix + "x"), errs::TokenClass::kUserToken);
  EXPECT_EQ(ClassOf("pat", "other-token"), errs::TokenClass::kOther);
  EXPECT_EQ(ClassOf("pat", s.user_token_prefix.substr(0, 3)), errs::TokenClass::kOther);
  EXPECT_EQ(ClassOf("pat", ""), errs::TokenClass::kOther);
}

// With 61 seconds left no refresh happens. After one more second 60 are left, NeedsRefresh answers
// true, and one refresh runs.
TEST_F(SourceTest, ASessionIsRenewedOnlyWithinItsLastMinute) {
  RefreshWith("new");
  std::string old = StoreSession(std::chrono::seconds(61));
  auto source = Source(Options());
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(token->Value.Reveal() == old);
  EXPECT_EQ(token->Kind, "session");
  EXPECT_EQ(token->Host, kHost);
  // Session tokens carry a zero ExpiresAt even though the stored session has one.
  EXPECT_TRUE(token->ExpiresAt.IsZero());
  EXPECT_EQ(refresher_->Calls(), 0);

  clock_->Advance(std::chrono::seconds(1));  // 60 seconds left
  token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  EXPECT_THAT(token->Value.Reveal(), Not(::testing::Eq(old)));
  EXPECT_EQ(refresher_->Calls(), 1);
}

// A zero expiry means NeedsRefresh never fires, even after a year.
TEST_F(SourceTest, ASessionWithoutExpiryIsNeverRenewed) {
  RefreshWith("new");
  store_->PutCredential(kHost, {"session", secret::String("opaque"), secret::String("r"), "", "", {}});
  auto source = Source(Options());
  clock_->Advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(source->Token(ctx_).ok());
  EXPECT_EQ(refresher_->Calls(), 0);
}

// The held refresher keeps the one flight open while ten callers arrive. A caller that comes after
// the release finds either the same flight or the renewed session, so in both cases there is one
// refresh.
TEST_F(SourceTest, TenWaitingCallersCauseOneRefresh) {
  RefreshWith("new");
  refresher_->Hold();
  StoreSession(std::chrono::seconds(30));
  auto source = Source(Options());
  std::vector<std::thread> callers;
  std::vector<std::string> got(10);
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      ++started;
      auto token = source->Token(ctx_);
      if (token.ok()) got[i] = token->Value.Reveal();
    });
  }
  refresher_->WaitCalls(1);
  while (started < 10) std::this_thread::yield();
  refresher_->Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(refresher_->Calls(), 1);
  // Each caller must have received exactly the session that was saved.
  auto stored = DecodeCredential(store_->Text(kHost));
  ASSERT_TRUE(stored.ok());
  for (const auto& value : got) EXPECT_TRUE(value == stored->Token.Reveal());
}

// The answer has no refresh token and no user, so the saved record keeps "refresh-old" and alice.
// Its expiry, one hour after the start, comes from the new token.
TEST_F(SourceTest, ARenewedSessionIsStoredKeepingWhatTheAnswerLacks) {
  RefreshWith("new", "");
  StoreSession(std::chrono::seconds(10));
  auto source = Source(Options());
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  auto stored = DecodeCredential(store_->Text(kHost));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Token == token->Value);
  EXPECT_EQ(stored->Kind, "session");
  EXPECT_EQ(stored->RefreshToken.Reveal(), "refresh-old");
  EXPECT_EQ(stored->Username, "alice");
  EXPECT_EQ(stored->APIOrigin, "https://tavrin.example");
  EXPECT_EQ(stored->ExpiresAt, kStart.Add(std::chrono::hours(1)));
  EXPECT_TRUE(IsRegistered(token->Value.Reveal()));

  // A later answer with a refresh token and a user replaces both.
  RefreshWith("newer", "refresh-newer", "bob");
  // After 59 minutes the renewed session has 60 seconds left, which triggers the second refresh.
  clock_->Advance(std::chrono::minutes(59));
  ASSERT_TRUE(source->Token(ctx_).ok());
  stored = DecodeCredential(store_->Text(kHost));
  EXPECT_EQ(stored->RefreshToken.Reveal(), "refresh-newer");
  EXPECT_EQ(stored->Username, "bob");
}

TEST_F(SourceTest, AFailedRefreshKeepsTheStillValidTokenForThirtySeconds) {
  base::Error unavailable = errs::Decode(503, "", nullptr);
  RefreshFails(unavailable);
  std::string old = StoreSession(std::chrono::seconds(40));
  auto source = Source(Options());
  struct Step {
    int at;     // seconds after the start
    int calls;  // refresh calls made by then
    bool ok;    // the old token is answered
  };
  // Trace with 40 s left. At 0 the refresh fails softly. At 30, since 30 is not under the
  // 30-second window, a second attempt fails softly and resets the window. At 41 the token has
  // expired inside that window, so the remembered error is answered. At 61 the window has passed
  // and a third attempt fails hard.
  const std::vector<Step> steps = {
      {0, 1, true},                   // the refresh fails; 40 s are left
      {10, 1, true},                  // within 30 s of the failure: no new attempt
      {29, 1, true},  {30, 2, true},  // 30 s later: a new attempt, which fails again
      {41, 2, false},                 // the token has expired within the window: the failure
      {61, 3, false},                 // the next attempt, on an expired token
  };
  int at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    clock_->Advance(std::chrono::seconds(step.at - at));
    at = step.at;
    auto token = source->Token(ctx_);
    EXPECT_EQ(refresher_->Calls(), step.calls);
    if (step.ok) {
      ASSERT_TRUE(token.ok()) << token.error().Message();
      EXPECT_TRUE(token->Value.Reveal() == old);
      continue;
    }
    ASSERT_FALSE(token.ok());
    // base::Is matches both the remembered bare error and the wrapped hard one.
    EXPECT_TRUE(base::Is(token.error(), unavailable));
    // Only the third attempt's error is wrapped; the 503 error is not an authentication error, so
    // it is not rephrased.
    if (step.calls == 3) {
      EXPECT_EQ(token.error().Message(), "refreshing the session of tavrin.example: " + unavailable.Message());
    } else {
      EXPECT_TRUE(token.error() == unavailable);
    }
  }
}

// The soft failure at start is remembered. Twenty-five seconds later the token has expired but the
// window is still open, so the error comes back without another call.
TEST_F(SourceTest, AFailureRememberedAfterTheTokenExpiredIsAnswered) {
  base::Error unavailable = errs::Decode(503, "", nullptr);
  RefreshFails(unavailable);
  std::string old = StoreSession(std::chrono::seconds(20));
  auto source = Source(Options());
  ASSERT_TRUE(source->Token(ctx_).ok());
  clock_->Advance(std::chrono::seconds(25));  // expired, failure 25 s old
  auto token = source->Token(ctx_);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error() == unavailable);
  EXPECT_EQ(refresher_->Calls(), 1);
}

// Another session valid for an hour is stored after the source was built. DoRefresh finds it
// before asking the refresher, so nothing is called or saved.
TEST_F(SourceTest, ANewerSessionAnotherProcessStoredIsAdopted) {
  RefreshWith("mine");
  StoreSession(std::chrono::seconds(30));
  auto source = Source(Options());
  std::string theirs = StoreSession(std::chrono::hours(1), "theirs", "refresh-theirs");
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(token->Value.Reveal() == theirs);
  EXPECT_EQ(refresher_->Calls(), 0);
  EXPECT_EQ(store_->Sets(), 0);
  // Loading the other process's session registers it with the redactor.
  EXPECT_TRUE(IsRegistered(theirs));
}

TEST_F(SourceTest, ASessionRenewedByAnotherProcessDuringOurRefreshIsAdopted) {
  // The server rotates refresh tokens: the other process used ours first.
  std::string theirs;
  // The refresher stores a newer session and then answers 401. The second StoredByAnother check
  // finds that session and adopts it instead of reporting the 401.
  refresher_ = std::make_shared<FakeRefresher>([&](const secret::String&) {
    theirs = StoreSession(std::chrono::hours(1), "theirs", "refresh-theirs");
    return base::Result<Tokens>(errs::Decode(401, "", nullptr));
  });
  StoreSession(-std::chrono::seconds(5));
  auto source = Source(Options());
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_TRUE(token->Value.Reveal() == theirs);
}

TEST_F(SourceTest, RefreshFailuresOfAnExpiredSession) {
  struct Case {
    std::string name;
    std::string refresh_token;
    std::function<void(SourceTest&, SourceOptions&)> setup;
    std::string want;
    int exit_code;
  };
  // The exit codes check the error kind: authentication errors give 4 and other errors give 1.
  const std::vector<Case> cases = {
      {"no refresh token", "", [](SourceTest& t, SourceOptions&) { t.RefreshWith("new"); },
       "the stored session of tavrin.example has no refresh token and its token has expired; run `tav auth login`", 4},
      {"no way to refresh", "r", [](SourceTest&, SourceOptions& o) { o.Refresher = nullptr; },
       "internal error: the token source has no way to refresh a session", 1},
      {"the backend cannot be built", "r", [](SourceTest& t, SourceOptions&) { t.refresher_.reset(); },
       "no backend in this test", 1},
      {"refused with 401", "r", [](SourceTest& t, SourceOptions&) { t.RefreshFails(errs::Decode(401, "", nullptr)); },
       "the session of tavrin.example has expired and cannot be refreshed (HTTP 401 Unauthorized); run `tav auth "
       "login`",
       4},
      {"an answer without a token", "r",
       [](SourceTest& t, SourceOptions&) {
         t.refresher_ = std::make_shared<FakeRefresher>([](const secret::String&) {
           return base::Result<Tokens>(Tokens{"u", {}, secret::String("r2")});
         });
       },
       "refreshing the session of tavrin.example: the server's refresh answer has no token", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a refresher, and StoreSession overwrites the stored record.
    refresher_.reset();
    StoreSession(-std::chrono::seconds(1), "old", c.refresh_token);
    auto opts = Options();
    c.setup(*this, opts);
    auto source = Source(std::move(opts));
    auto token = source->Token(ctx_);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(token.error()), c.exit_code);
  }
}

// The refresh runs on a thread of its own: what it throws there is the
// error of every caller waiting for it, is not remembered, and the next call
// refreshes again.
TEST_F(SourceTest, ARefreshThatThrowsIsAnErrorAndTheNextCallTriesAgain) {
  std::atomic<int> calls{0};
  // Only the first call throws. The exception escapes the fake after its lock is released and is
  // caught by Refresh.
  refresher_ = std::make_shared<FakeRefresher>([&](const secret::String&) -> base::Result<Tokens> {
    if (calls++ == 0) throw std::runtime_error("the backend broke");
    return Tokens{"", secret::String(SessionJWT(clock_->Now().Add(std::chrono::hours(1)), "new")),
                  secret::String("refresh-new")};
  });
  StoreSession(-std::chrono::seconds(1));
  auto source = Source(Options());
  auto token = source->Token(ctx_);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "internal error: the backend broke");
  // The thrown failure was not remembered, so this immediate call starts a second refresh, which
  // succeeds.
  token = source->Token(ctx_);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(refresher_->Calls(), 2);
}

TEST_F(SourceTest, ARenewedSessionThatCannotBeSavedIsUsedWithAWarning) {
  RefreshWith("new");
  StoreSession(std::chrono::seconds(5));
  // Every later save fails with this error.
  store_->FailSet(base::Error::New("the disk is full"));
  auto source = Source(Options());
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  EXPECT_THAT(token->Value.Reveal(), Not(HasSubstr("old")));
  // The warning went through the redacting writer, and the destructor checks it for the canary.
  EXPECT_EQ(warn_->str(), "warning: the refreshed session of tavrin.example could not be saved: the disk is full\n");
  // The new session serves later calls without another refresh.
  ASSERT_TRUE(source->Token(ctx_).ok());
  EXPECT_EQ(refresher_->Calls(), 1);
}

// The caller's context is cancelled while the refresh is held. The caller gets the cancellation,
// but the refresh runs on because of WithoutCancel. The next call either joins the same flight or
// finds the renewed session, so there is still one refresh.
TEST_F(SourceTest, ACallerThatGivesUpDoesNotStopTheRefresh) {
  RefreshWith("new");
  refresher_->Hold();
  StoreSession(std::chrono::seconds(5));
  auto source = Source(Options());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The derived context is copied into the thread.
  std::thread caller_thread([&, ctx = ctx] {
    auto token = source->Token(ctx);
    EXPECT_TRUE(base::Is(token.error(), base::ErrCanceled));
  });
  refresher_->WaitCalls(1);
  cancel();
  caller_thread.join();
  refresher_->Release();
  auto token = source->Token(ctx_);
  ASSERT_TRUE(token.ok());
  auto stored = DecodeCredential(store_->Text(kHost));
  EXPECT_TRUE(stored->Token == token->Value);
  EXPECT_EQ(refresher_->Calls(), 1);
}

}  // namespace
}  // namespace tav::auth
