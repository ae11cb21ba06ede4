/*
 * Tests CredentialGuard directly on a fake clock, and LazyAuthorizer through a real HTTP client
 * against a recording test server with an in-memory store. The fixture counts how often the
 * profile is resolved and a token source is built, and reads back the Authorization header of
 * every request the server got, so each test can tell which requests were signed, with which
 * token, and which never left the client. A fixed start time makes the timestamps in the error
 * messages exact.
 */
#include "auth/guard.h"

#include <atomic>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/fakes_test.h"
#include "errs/errs.h"
#include "httptest/server.h"
#include "httpx/client.h"

namespace tav::auth {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::MemStore;

// A distinct token value, so a test can check that it never shows up in an error message.
const std::string kCanary = "tvu-canary-guard-8a7b6c5d4e";
// Every expected timestamp in the messages is derived from this start.
const base::Time kStart = base::Time::Date(2026, 12, 4, 7, 8, 11);

// Kind defaults to "pat" and a zero expiry means the token does not expire; the other fields are
// fixed.
Token Tok(const std::string& value, CredentialKind kind = "pat", base::Time expiry = {}) {
  return Token{secret::String(value), std::move(kind), "storage", "h", expiry};
}

// An expiry equal to the clock is refused, one a second later is approved, and an expired session
// is approved because Check leaves sessions to their source; refusals exit with 4.
TEST(CredentialGuard, RefusesAnExpiredTokenThatIsNoSession) {
  auto clock = std::make_shared<FakeClock>(kStart);
  CredentialGuard guard([clock] { return clock->Now(); });
  struct Case {
    std::string name;
    Token token;
    bool approved;
  };
  const std::vector<Case> cases = {
      {"no expiry", Tok("a"), true},
      {"expires later", Tok("a", "pat", kStart.Add(std::chrono::seconds(1))), true},
      {"expires now", Tok("a", "pat", kStart), false},
      {"expired", Tok("a", "pat", kStart.Add(-std::chrono::hours(1))), false},
      {"an expired session is left to its source", Tok("a", "session", kStart.Add(-std::chrono::hours(1))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = guard.Check("tavrin.example", c.token);
    EXPECT_EQ(!err, c.approved);
    if (err) {
      EXPECT_EQ(errs::ExitCode(err), 4);
      EXPECT_THAT(err.Message(), HasSubstr("the browser sign-in of tavrin.example expired at "));
      EXPECT_THAT(err.Message(),
                  HasSubstr(", so tav does not send it; run `tav auth login` in a terminal (the MCP server picks the "
                            "new sign-in up without a restart), or set TAVRIN_TOKEN to a personal access token and "
                            "restart it"));
    }
  }
  // The expiry follows the host directly: "the browser sign-in of h " is 25 characters, so find
  // must return 25.
  EXPECT_EQ(guard.Check("h", Tok("a", "pat", kStart)).Message().find("expired at 2026-12-04T07:08:11Z, so"),
            std::string("the browser sign-in of h ").size());
}

// A 401 observed at kStart rests the token until kStart plus one minute, the time in refused; at
// +59s it is still refused, at +60s one check passes and moves the deadline a minute ahead.
TEST(CredentialGuard, ARefusedTokenRestsForAMinuteThenGetsOneMoreRequest) {
  auto clock = std::make_shared<FakeClock>(kStart);
  CredentialGuard guard([clock] { return clock->Now(); });
  const std::string refused =
      "the server refused the credential of tavrin.example (HTTP 401), so tav sends no request with it until "
      "2026-12-04T07:09:11Z; run `tav auth login` in a terminal (the MCP server picks the new sign-in up without a "
      "restart), or set TAVRIN_TOKEN to a personal access token and restart it";

  EXPECT_FALSE(guard.Check("tavrin.example", Tok(kCanary)));
  EXPECT_TRUE(guard.Observe("Bearer " + kCanary, 401));
  base::Error err = guard.Check("tavrin.example", Tok(kCanary));
  EXPECT_EQ(err.Message(), refused);
  EXPECT_EQ(errs::ExitCode(err), 4);
  clock->Advance(std::chrono::seconds(59));
  // A returned error is true, so EXPECT_TRUE here means refused.
  EXPECT_TRUE(guard.Check("tavrin.example", Tok(kCanary)));

  // After the minute exactly one request gets through.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(guard.Check("tavrin.example", Tok(kCanary)));
  EXPECT_TRUE(guard.Check("tavrin.example", Tok(kCanary)));
  // A good answer to it clears the record.
  EXPECT_FALSE(guard.Observe("Bearer " + kCanary, 200));
  EXPECT_FALSE(guard.Check("tavrin.example", Tok(kCanary)));
  EXPECT_FALSE(guard.Check("tavrin.example", Tok(kCanary)));

  // A different token is approved at once and clears the record.
  EXPECT_TRUE(guard.Observe("Bearer " + kCanary, 401));
  // A different token clears the record, so the old token then passes as well.
  EXPECT_FALSE(guard.Check("tavrin.example", Tok("new-sign-in")));
  EXPECT_FALSE(guard.Check("tavrin.example", Tok(kCanary)));
}

// None of these headers carries a usable bearer token, so none is recorded and both following
// checks pass, the empty token included.
TEST(CredentialGuard, OnlyABearerTokenIsTakenNoteOf) {
  auto clock = std::make_shared<FakeClock>(kStart);
  CredentialGuard guard([clock] { return clock->Now(); });
  for (const std::string& header :
       std::vector<std::string>{"", "Bearer ", "bearer " + kCanary, "Basic " + kCanary, "Bearer"}) {
    EXPECT_FALSE(guard.Observe(header, 401)) << header;
  }
  EXPECT_FALSE(guard.Check("h", Tok(kCanary)));
  EXPECT_FALSE(guard.Check("h", Tok("")));
  // Another token's good answer leaves the record alone.
  EXPECT_TRUE(guard.Observe("Bearer " + kCanary, 401));
  // A good answer to another token keeps the canary's record, so the canary is still refused.
  EXPECT_FALSE(guard.Observe("Bearer other", 200));
  EXPECT_TRUE(guard.Check("h", Tok(kCanary)));
}

// A lazy signer over a real client and a recording server, with the
// credential store in memory.
class LazyTest : public ::testing::Test {
 protected:
  // Resolve checks resolve_error_ before no_host_; host_ includes the server port, so it matches
  // the key StorePAT writes under.
  std::shared_ptr<LazyAuthorizer> Lazy(bool long_lived) {
    LazyOptions opts;
    opts.Resolve = [this]() -> base::Result<std::optional<Profile>> {
      ++resolves_;
      if (resolve_error_) return resolve_error_;
      if (no_host_) return std::optional<Profile>();
      return std::optional<Profile>(Profile{host_, srv_.URL()});
    };
    opts.BuildSource = [this](const base::Context& ctx,
                              const Profile& p) -> base::Result<std::shared_ptr<TokenSource>> {
      ++builds_;
      return NewSource(ctx, {.Host = p.Host, .APIURL = p.APIURL, .Store = store_});
    };
    opts.LongLived = long_lived;
    opts.Now = [clock = clock_] { return clock->Now(); };
    return std::make_shared<LazyAuthorizer>(std::move(opts));
  }
  std::shared_ptr<httpx::Client> Client(std::shared_ptr<LazyAuthorizer> lazy) {
    auto client = httpx::NewClient({.Authorizer = std::move(lazy), .Retry = {.MaxRetries = -1}});
    EXPECT_TRUE(client.ok());
    return *client;
  }
  // Sends GET path; the status, or -1 with the error in *err.
  int Get(httpx::Client& client, const std::string& path, base::Error* err = nullptr) {
    // A refusal by the signer comes back as an error from Do, so Get returns -1 and no request
    // reaches the server.
    auto resp = client.Do(ctx_, *httpx::NewRequest("GET", srv_.URL() + path));
    if (!resp.ok()) {
      if (err) *err = resp.error();
      return -1;
    }
    resp->Close();
    return resp->StatusCode;
  }
  // What the client puts before an error of the signer.
  std::string Prefix(const std::string& path) { return "Get \"" + srv_.URL() + path + "\": authorizing the request: "; }
  void StorePAT(const std::string& token, base::Time expiry = {}) {
    store_->PutCredential(host_, {"pat", secret::String(token), {}, "", "", expiry});
  }
  // An unsigned request shows up as an empty string.
  std::vector<std::string> SeenTokens() {
    std::vector<std::string> out;
    for (const auto& r : srv_.Requests()) out.push_back(r.Header("Authorization"));
    return out;
  }

  httptest::Server srv_;
  std::string host_ = "127.0.0.1:" + std::to_string(srv_.Port());
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
  base::Context ctx_;
  std::atomic<int> resolves_{0}, builds_{0};
  base::Error resolve_error_;
  bool no_host_ = false;
};

// Nothing is resolved before the first request; two requests cost one resolve and one build, and a
// later Source call reuses the kept source.
TEST_F(LazyTest, BuildsOnceOnTheFirstSignedRequestAndKeepsIt) {
  srv_.On("/api/repos", httptest::Reply::Text("[]"));
  StorePAT("tok-first");
  auto lazy = Lazy(false);
  auto client = Client(lazy);
  EXPECT_EQ(resolves_, 0);
  EXPECT_EQ(Get(*client, "/api/repos"), 200);
  EXPECT_EQ(Get(*client, "/api/repos"), 200);
  EXPECT_EQ(resolves_, 1);
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(SeenTokens(), (std::vector<std::string>{"Bearer tok-first", "Bearer tok-first"}));
  // The Factory's TokenSource gets the kept source.
  auto source = lazy->Source(ctx_, {host_, srv_.URL()});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(builds_, 1);
}

// Without a host the request goes out unsigned; a Resolve error fails the request and is not kept,
// so the third request resolves again and signs, giving three resolves.
TEST_F(LazyTest, WithoutAHostRequestsGoUnsignedAndFailuresAreNotKept) {
  srv_.On("/api/repos", httptest::Reply::Text("[]"));
  StorePAT("tok-first");
  no_host_ = true;
  auto lazy = Lazy(false);
  auto client = Client(lazy);
  EXPECT_EQ(Get(*client, "/api/repos"), 200);
  EXPECT_EQ(SeenTokens(), (std::vector<std::string>{""}));

  no_host_ = false;
  resolve_error_ = base::Error::New("hosts.yml is not valid YAML");
  base::Error err;
  EXPECT_EQ(Get(*client, "/api/repos", &err), -1);
  EXPECT_EQ(err.Message(), Prefix("/api/repos") + "hosts.yml is not valid YAML");
  resolve_error_ = {};
  EXPECT_EQ(Get(*client, "/api/repos"), 200);
  EXPECT_EQ(resolves_, 3);
  EXPECT_EQ(SeenTokens().back(), "Bearer tok-first");
}

// Without the guard a refused token is sent again: both requests reach the server and the source
// is built once.
TEST_F(LazyTest, ShortLivedProcessesSendARefusedTokenAgain) {
  srv_.On("/api/repos", httptest::Reply::Of(401));
  StorePAT(kCanary);
  auto client = Client(Lazy(false));
  EXPECT_EQ(Get(*client, "/api/repos"), 401);
  EXPECT_EQ(Get(*client, "/api/repos"), 401);
  EXPECT_EQ(srv_.Requests().size(), 2u);
  EXPECT_EQ(builds_, 1);
}

// After the 401 the next request is stopped in the client; once the minute is over exactly one
// more request goes out and the one after is stopped again. Each refusal drops the kept source, so
// the new stored token is read on the next request, and because its digest differs the guard
// approves it and clears the record.
TEST_F(LazyTest, ALongLivedProcessRestsARefusedTokenForAMinute) {
  srv_.On("/api/repos", httptest::Reply::Of(401));
  StorePAT(kCanary);
  auto client = Client(Lazy(true));
  EXPECT_EQ(Get(*client, "/api/repos"), 401);

  // The same token is not sent again within the minute; nothing reaches the server.
  base::Error err;
  EXPECT_EQ(Get(*client, "/api/repos", &err), -1);
  EXPECT_EQ(err.Message(),
            Prefix("/api/repos") + "the server refused the credential of " + host_ +
                " (HTTP 401), so tav sends no request with it until 2026-12-04T07:09:11Z; run `tav auth login` in a "
                "terminal (the MCP server picks the new sign-in up without a restart), or set TAVRIN_TOKEN to a "
                "personal access token and restart it");
  EXPECT_EQ(errs::ExitCode(err), 4);
  EXPECT_EQ(srv_.Requests().size(), 1u);

  // After the minute one request goes out.
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_EQ(Get(*client, "/api/repos"), 401);
  EXPECT_EQ(Get(*client, "/api/repos", &err), -1);
  EXPECT_EQ(srv_.Requests().size(), 2u);

  // A new sign-in is read at once (the kept source was dropped).
  StorePAT("tok-new-sign-in");
  srv_.On("/api/repos", httptest::Reply::Text("[]"));
  EXPECT_EQ(Get(*client, "/api/repos"), 200);
  EXPECT_EQ(SeenTokens().back(), "Bearer tok-new-sign-in");
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr(kCanary)));
}

// The stored token expired one second before kStart, which is the time in the message; each
// attempt in GuardedSource builds a source and is refused, so there are two builds and no request
// reaches the server.
TEST_F(LazyTest, ALongLivedProcessNeverSendsAnExpiredBrowserSignIn) {
  srv_.On("/api/repos", httptest::Reply::Text("[]"));
  StorePAT("tvb-expired-browser-token", kStart.Add(-std::chrono::seconds(1)));
  auto client = Client(Lazy(true));
  base::Error err;
  EXPECT_EQ(Get(*client, "/api/repos", &err), -1);
  EXPECT_EQ(err.Message(),
            Prefix("/api/repos") + "the browser sign-in of " + host_ +
                " expired at 2026-12-04T07:08:10Z, so tav does not send it; run `tav auth login` in a terminal (the "
                "MCP server picks the new sign-in up without a restart), or set TAVRIN_TOKEN to a personal access "
                "token and restart it");
  EXPECT_TRUE(srv_.Requests().empty());
  // Both attempts read the stored credential.
  EXPECT_EQ(builds_, 2);
}

}  // namespace
}  // namespace tav::auth
