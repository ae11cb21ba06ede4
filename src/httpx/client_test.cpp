// The client against the recording server on 127.0.0.1: what the server
// receives, retries, redirects, caps, cancellation, connection reuse, TLS,
// the debug dump, proxies and the guard.
#include "httpx/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "httptest/server.h"
#include "httpx/detail.h"
#include "platform/fdio.h"
#include "testutil/background.h"
#include "testutil/rawhttp.h"
#include "testutil/tempdir.h"

namespace tav::httpx {
namespace {

using httptest::Reply;
using httptest::Server;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Retry waits recorded instead of waited; jitter fixed at 1.
class Sleeps {
 public:
  RetryPolicy Policy(RetryPolicy p = {}) {
    p.Sleep = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(d);
      return ctx.Err();
    };
    p.Jitter = [] { return 1.0; };
    return p;
  }
  std::vector<base::Duration> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> got_;
};

std::shared_ptr<Client> MustClient(ClientOptions o = {}) {
  if (o.Version.empty()) o.Version = "1.2.3";
  if (!o.Proxy) o.Proxy = [](const Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); };
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

Request MustRequest(const std::string& method, const std::string& url, RequestBody body = {}) {
  auto r = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << url;
  return r.ok() ? *r : Request();
}

base::Result<Response> Send(Client& c, const std::string& method, const std::string& url, RequestBody body = {},
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            const base::Context& ctx = base::Context()) {
  Request req = MustRequest(method, url, std::move(body));
  for (const auto& [k, v] : headers) req.Header.Add(k, v);
  return c.Do(ctx, std::move(req));
}

std::string Names(const httptest::Recorded& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.Headers) names.push_back(base::ToLower(k));
  std::sort(names.begin(), names.end());
  return base::Join(names, ",");
}

// A port on 127.0.0.1 where nothing listens.
int DeadPort() { return testutil::Background::FreePort(); }

// ---- what the server receives ----

TEST(HttpxWire, OnlyOurHeadersReachTheServer) {
  Server srv;
  srv.Fallback([](const httptest::Recorded&) { return Reply::Of(200, "ok"); });
  auto c = MustClient();
  std::string big(2 << 20, 'b');
  struct Case {
    const char* name;
    std::string method;
    RequestBody body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"get", "GET", {}, {}, "host,user-agent"},
      {"head", "HEAD", {}, {}, "host,user-agent"},
      {"delete", "DELETE", {}, {}, "host,user-agent"},
      {"post bytes",
       "POST",
       RequestBody::Bytes("{}"),
       {{"Content-Type", "application/json"}},
       "content-length,content-type,host,user-agent"},
      {"post without body", "POST", {}, {}, "content-length,host,user-agent"},
      {"big put: no 100-continue", "PUT", RequestBody::Bytes(big), {}, "content-length,host,user-agent"},
      {"streamed put",
       "PUT",
       RequestBody::Source(
           [] { return base::Result<std::unique_ptr<base::Reader>>(std::make_unique<base::StringReader>("streamed")); },
           -1),
       {},
       "host,transfer-encoding,user-agent"},
      {"caller's accept", "GET", {}, {{"Accept", "application/json"}}, "accept,host,user-agent"},
      {"caller's headers: long, twice",
       "GET",
       {},
       {{"Authorization", "Bearer a-token-longer-than-any-short-text"}, {"X-Two", "a"}, {"X-Two", "b"}},
       "authorization,host,user-agent,x-two,x-two"},
      {"get after them", "GET", {}, {}, "host,user-agent"},
  };
  for (auto& tc : cases) {
    auto resp = Send(*c, tc.method, srv.URL() + "/" + tc.name, tc.body, tc.headers);
    ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    resp->Close();
    auto got = srv.Requests().back();
    EXPECT_EQ(got.Method, tc.method) << tc.name;
    EXPECT_EQ(Names(got), tc.want) << tc.name;
  }
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[3].Body, "{}");
  EXPECT_EQ(reqs[4].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[5].Body.size(), big.size());
  EXPECT_EQ(reqs[6].Body, "streamed");
  EXPECT_EQ(reqs[8].Header("Authorization"), "Bearer a-token-longer-than-any-short-text");
  std::vector<std::string> two;
  for (const auto& [k, v] : reqs[8].Headers) {
    if (k == "X-Two") two.push_back(v);
  }
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));
}

TEST(HttpxWire, TargetIsSentAsWritten) {
  Server srv;
  srv.Fallback([](const httptest::Recorded&) { return Reply::Of(204); });
  auto c = MustClient();
  auto resp = Send(*c, "GET", srv.URL() + "/api/repos/a%2Fb/../c/./d?q=x%20y&r=1");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(srv.Requests().back().Target, "/api/repos/a%2Fb/../c/./d?q=x%20y&r=1");
}

// ---- the answer's head ----

// The status and header lines as a server wrote them: names in any case
// under their canonical form, repeated names in order, folded lines joined,
// blanks around values dropped, and an interim answer's lines forgotten.
TEST(HttpxAnswer, HeadAsTheServerWroteIt) {
  struct Case {
    const char* name;
    std::string head;  // the status line and header lines, each ended by CR LF
    std::string status;
    std::map<std::string, std::vector<std::string>> want;  // besides Content-Length and Connection
  } cases[] = {
      {"names in any case, repeated",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-TWO: 1\r\nx-two: 2\r\nETAG: \"e\"\r\n",
       "200 OK",
       {{"Content-Type", {"text/plain"}}, {"X-Two", {"1", "2"}}, {"Etag", {"\"e\""}}}},
      {"folded lines",
       "HTTP/1.1 200 OK\r\nx-long: a\r\n  b\r\n\tc\r\nX-Next: n\r\n",
       "200 OK",
       {{"X-Long", {"a b c"}}, {"X-Next", {"n"}}}},
      {"blanks around values",
       "HTTP/1.1 200 OK\r\nX-Pad:   v w  \r\nX-Empty:\r\n",
       "200 OK",
       {{"X-Pad", {"v w"}}, {"X-Empty", {""}}}},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Made\r\nX-Late: 2\r\n",
       "201 Made",
       {{"X-Late", {"2"}}}},
      {"no reason phrase", "HTTP/1.1 404\r\nX-A: a\r\n", "404 Not Found", {{"X-A", {"a"}}}},
  };
  for (const auto& c : cases) {
    testutil::RawHTTP srv(
        [&](const testutil::RawRequest&) { return c.head + "Content-Length: 2\r\nConnection: close\r\n\r\nok"; });
    auto client = MustClient();
    auto resp = Send(*client, "GET", srv.URL() + "/x");
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, c.status) << c.name;
    EXPECT_EQ(resp->Proto, "HTTP/1.1") << c.name;
    EXPECT_EQ(resp->ContentLength, 2) << c.name;
    std::map<std::string, std::vector<std::string>> got(resp->Header.begin(), resp->Header.end());
    got.erase("Content-Length");
    got.erase("Connection");
    EXPECT_EQ(got, c.want) << c.name;
    auto body = resp->ReadAll(10);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(*body, "ok") << c.name;
  }
}

TEST(HttpxUserAgent, DefaultCommentAndTheRequestsOwn) {
  Server srv;
  srv.Fallback([](const httptest::Recorded&) { return Reply::Of(200); });
  auto plain = MustClient();
  EXPECT_EQ(plain->UserAgent(), "tav/1.2.3 (linux/amd64)");
  std::string judged;
  auto commented = MustClient({.UserAgentComment = "mcp", .Guard = [&](const Request&, const std::string& ua) {
                                 judged = ua;
                                 return base::Error();
                               }});
  EXPECT_EQ(commented->UserAgent(), "tav/1.2.3 (linux/amd64; mcp)");
  ASSERT_TRUE(Send(*commented, "GET", srv.URL() + "/a").ok());
  EXPECT_EQ(srv.Requests().back().Header("User-Agent"), "tav/1.2.3 (linux/amd64; mcp)");
  EXPECT_EQ(judged, "tav/1.2.3 (linux/amd64; mcp)");
  ASSERT_TRUE(Send(*commented, "GET", srv.URL() + "/b", {}, {{"User-Agent", "helm/3"}}).ok());
  EXPECT_EQ(srv.Requests().back().Header("User-Agent"), "helm/3");
  EXPECT_EQ(judged, "helm/3");
}

// ---- retries ----

TEST(HttpxRetry, Table) {
  base::Time now = base::Time::Date(2026, 3, 1, 12, 0, 0);
  struct Case {
    const char* name;
    std::string method;
    RequestBody body;
    std::vector<Reply> replies;
    RetryPolicy policy;
    int want_status;
    std::size_t want_requests;
    std::vector<base::Duration> want_sleeps;
  } cases[] = {
      {"get: 503 three times, then 200",
       "GET",
       {},
       {Reply::Of(503), Reply::Of(503), Reply::Of(503), Reply::Of(200)},
       {},
       200,
       4,
       {500ms, 1s, 2s}},
      {"get: 503 four times", "GET", {}, {Reply::Of(503)}, {}, 503, 4, {500ms, 1s, 2s}},
      {"post: never retried", "POST", RequestBody::Bytes("x"), {Reply::Of(503), Reply::Of(200)}, {}, 503, 1, {}},
      {"get with a body: never retried",
       "GET",
       RequestBody::Bytes("x"),
       {Reply::Of(503), Reply::Of(200)},
       {},
       503,
       1,
       {}},
      {"head: retried", "HEAD", {}, {Reply::Of(502), Reply::Of(200)}, {}, 200, 2, {500ms}},
      {"500 is no transient status", "GET", {}, {Reply::Of(500), Reply::Of(200)}, {}, 500, 1, {}},
      {"retry-after seconds, no jitter",
       "GET",
       {},
       {Reply::Of(429).With("Retry-After", "2"), Reply::Of(200)},
       {},
       200,
       2,
       {2s}},
      {"retry-after beyond the limit",
       "GET",
       {},
       {Reply::Of(429).With("Retry-After", "120"), Reply::Of(200)},
       {},
       429,
       1,
       {}},
      {"retry-after clamped huge",
       "GET",
       {},
       {Reply::Of(503).With("Retry-After", "999999999999999999999999999"), Reply::Of(200)},
       {},
       503,
       1,
       {}},
      {"retry-after date in the past",
       "GET",
       {},
       {Reply::Of(503).With("Retry-After", "Sun, 01 Mar 2026 11:59:00 GMT"), Reply::Of(200)},
       {},
       200,
       2,
       {0s}},
      {"retry-after date ahead",
       "GET",
       {},
       {Reply::Of(503).With("Retry-After", "Sun, 01 Mar 2026 12:00:03 GMT"), Reply::Of(200)},
       {},
       200,
       2,
       {3s}},
      {"retry-after unusable: back-off",
       "GET",
       {},
       {Reply::Of(503).With("Retry-After", "later"), Reply::Of(200)},
       {},
       200,
       2,
       {500ms}},
      {"keep 429", "GET", {}, {Reply::Of(429), Reply::Of(200)}, {.KeepTooManyRequests = true}, 429, 1, {}},
      {"keep 429 still retries 502",
       "GET",
       {},
       {Reply::Of(502), Reply::Of(200)},
       {.KeepTooManyRequests = true},
       200,
       2,
       {500ms}},
      {"retries off", "GET", {}, {Reply::Of(503), Reply::Of(200)}, {.MaxRetries = -1}, 503, 1, {}},
      {"one retry", "GET", {}, {Reply::Of(503)}, {.MaxRetries = 1}, 503, 2, {500ms}},
      {"cut connection: retried", "GET", {}, {Reply::Cut(), Reply::Of(200)}, {}, 200, 2, {500ms}},
      {"reset connection: retried", "GET", {}, {Reply::Reset(), Reply::Of(200)}, {}, 200, 2, {500ms}},
  };
  int i = 0;
  for (auto& tc : cases) {
    Server srv;
    std::string path = "/case" + std::to_string(i++);
    srv.On(path, tc.replies);
    Sleeps sleeps;
    RetryPolicy policy = sleeps.Policy(tc.policy);
    policy.Now = [now] { return now; };
    auto c = MustClient({.Retry = policy});
    auto resp = Send(*c, tc.method, srv.URL() + path, tc.body);
    ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, tc.want_status) << tc.name;
    EXPECT_EQ(srv.Requests().size(), tc.want_requests) << tc.name;
    EXPECT_EQ(sleeps.Got(), tc.want_sleeps) << tc.name;
  }
}

TEST(HttpxRetry, DiscardedAnswersDoNotHoldTheExchange) {
  Server srv;
  srv.On("/big", {Reply::Of(503, httptest::Filler(1 << 20)), Reply::Of(200, "fine")});
  Sleeps sleeps;
  auto c = MustClient({.Retry = sleeps.Policy()});
  auto resp = Send(*c, "GET", srv.URL() + "/big");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = resp->ReadAll(100);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "fine");
}

TEST(HttpxRetry, RefusedConnectionIsNotRetried) {
  Sleeps sleeps;
  auto c = MustClient({.Retry = sleeps.Policy()});
  auto resp = Send(*c, "GET", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/x");
  ASSERT_FALSE(resp.ok());
  auto net = base::As<NetError>(resp.error());
  ASSERT_NE(net, nullptr) << resp.error().Message();
  EXPECT_EQ(net->Kind(), NetErrorKind::kRefused);
  EXPECT_FALSE(Transient(resp.error()));
  EXPECT_TRUE(sleeps.Got().empty());
  EXPECT_THAT(resp.error().Message(), ::testing::StartsWith("Get \"http://127.0.0.1:"));
}

TEST(HttpxRetry, CancelledWaitStopsAtOnce) {
  Server srv;
  srv.On("/x", Reply::Of(503));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  RetryPolicy policy{.Sleep = [&](const base::Context& c, base::Duration) {
    cancel();
    return c.Err();
  }};
  auto c = MustClient({.Retry = policy});
  auto resp = Send(*c, "GET", srv.URL() + "/x", {}, {}, ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// ---- redirects ----

// Counts what it is asked to sign and what it sees come back.
class CountingAuthorizer : public Authorizer, public ResponseObserver {
 public:
  base::Error Authorize(const base::Context& ctx, Request& req) override {
    std::lock_guard<std::mutex> lock(mu);
    signed_urls.push_back(req.URL.String());
    req.Header.Set("Authorization", "Bearer signed-token");
    RecordCredential(ctx, {.Class = errs::TokenClass::kBrowserToken, .FromEnv = true});
    return fail;
  }
  void Observe(const Request& req, const Response& resp) override {
    std::lock_guard<std::mutex> lock(mu);
    observed.push_back(req.URL.path + " " + std::to_string(resp.StatusCode));
  }
  std::mutex mu;
  std::vector<std::string> signed_urls;
  std::vector<std::string> observed;
  base::Error fail;
};

TEST(HttpxRedirect, Table) {
  Server a, b;
  a.On("/final", Reply::Of(200, "a"));
  b.On("/final", Reply::Of(200, "b"));
  a.On("/to-a", Reply::Redirect(302, "/final"));
  a.On("/to-b", Reply::Redirect(302, b.URL() + "/final"));
  a.On("/307-a", Reply::Redirect(307, "/final"));
  a.On("/307-b", Reply::Redirect(307, b.URL() + "/final"));
  a.On("/303-a", Reply::Redirect(303, "/final"));
  a.On("/301-a", Reply::Redirect(301, "/final"));
  a.On("/308-a", Reply::Redirect(308, "/final"));
  a.On("/no-location", Reply::Of(302));
  struct Case {
    const char* name;
    std::string method, path;
    RequestBody body;
    std::string want_error;  // empty: followed
    std::string want_server, want_method, want_body;
    bool want_credentials;
  } cases[] = {
      {"get, same origin", "GET", "/to-a", {}, "", "a", "GET", "", true},
      {"get, other origin: credentials dropped", "GET", "/to-b", {}, "", "b", "GET", "", false},
      {"put 307, same origin: body replayed", "PUT", "/307-a", RequestBody::Bytes("payload"), "", "a", "PUT", "payload",
       true},
      {"put 307, other origin: refused", "PUT", "/307-b", RequestBody::Bytes("payload"),
       "refusing to follow a redirect of a push request to another host", "", "", "", false},
      {"post 303 becomes get", "POST", "/303-a", RequestBody::Bytes("payload"), "", "a", "GET", "", true},
      {"post 301 becomes get", "POST", "/301-a", RequestBody::Bytes("payload"), "", "a", "GET", "", true},
      {"post 308 keeps its body", "POST", "/308-a", RequestBody::Bytes("payload"), "", "a", "POST", "payload", true},
  };
  auto c = MustClient();
  for (auto& tc : cases) {
    std::size_t before_a = a.Requests().size(), before_b = b.Requests().size();
    auto resp = Send(*c, tc.method, a.URL() + tc.path, tc.body,
                     {{"Authorization", "Bearer caller-token"}, {"Cookie", "s=1"}, {"X-Trace", "t"}});
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(resp.ok()) << tc.name;
      EXPECT_THAT(resp.error().Message(), HasSubstr(tc.want_error)) << tc.name;
      EXPECT_EQ(b.Requests().size(), before_b) << tc.name;
      continue;
    }
    ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200) << tc.name;
    auto body = resp->ReadAll(10);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, tc.want_server) << tc.name;
    Server& target = tc.want_server == "a" ? a : b;
    ASSERT_GT(target.Requests().size(), tc.want_server == "a" ? before_a + 1 : before_b) << tc.name;
    auto last = target.Requests().back();
    EXPECT_EQ(last.Target, "/final") << tc.name;
    EXPECT_EQ(last.Method, tc.want_method) << tc.name;
    EXPECT_EQ(last.Body, tc.want_body) << tc.name;
    EXPECT_EQ(last.HasHeader("Authorization"), tc.want_credentials) << tc.name;
    EXPECT_EQ(last.HasHeader("Cookie"), tc.want_credentials) << tc.name;
    EXPECT_EQ(last.HasHeader("Referer"), tc.want_credentials) << tc.name;
    EXPECT_EQ(last.Header("X-Trace"), "t") << tc.name;
    if (tc.want_method == "GET") {
      EXPECT_FALSE(last.HasHeader("Content-Length")) << tc.name;
    }
    // The answer carries the request that produced it: the redirected one.
    EXPECT_EQ(resp->Request.URL.String(), (tc.want_server == "a" ? a : b).URL() + "/final") << tc.name;
    EXPECT_EQ(resp->Request.Method, tc.want_method) << tc.name;
  }
  // A redirect answer without a Location is the answer.
  auto resp = Send(*c, "GET", a.URL() + "/no-location");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->StatusCode, 302);
}

TEST(HttpxRedirect, RefererOnTheSameOrigin) {
  Server a;
  a.On("/from", Reply::Redirect(302, "/to"));
  a.On("/to", Reply::Of(200));
  auto c = MustClient();
  ASSERT_TRUE(Send(*c, "GET", a.URL() + "/from?q=1").ok());
  EXPECT_EQ(a.Requests().back().Header("Referer"), a.URL() + "/from?q=1");
}

TEST(HttpxRedirect, StopsAfterTenRedirects) {
  Server a;
  a.On("/loop", Reply::Redirect(302, "/loop"));
  auto c = MustClient();
  auto resp = Send(*c, "GET", a.URL() + "/loop");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(a.Requests().size(), 10u);
}

TEST(HttpxRedirect, FromHTTPSToHTTPIsRefused) {
  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Server plain;
  Server tls(ca);
  tls.On("/down", Reply::Redirect(302, plain.URL() + "/x"));
  auto c = MustClient({.CAFile = ca.CAFile});
  auto resp = Send(*c, "GET", tls.URL() + "/down");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), HasSubstr("refusing to follow a redirect from https to http"));
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(HttpxRedirect, OnlyTheFirstOriginIsSignedAndObserved) {
  Server a, b;
  a.On("/start", Reply::Redirect(302, b.URL() + "/elsewhere"));
  b.On("/elsewhere", Reply::Of(200));
  auto auth = std::make_shared<CountingAuthorizer>();
  auto c = MustClient({.Authorizer = auth});
  auto resp = Send(*c, "GET", a.URL() + "/start");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(auth->signed_urls, std::vector<std::string>{a.URL() + "/start"});
  EXPECT_EQ(auth->observed, std::vector<std::string>{"/start 302"});
  EXPECT_EQ(a.Requests().back().Header("Authorization"), "Bearer signed-token");
  EXPECT_FALSE(b.Requests().back().HasHeader("Authorization"));
  // The caller's request is left as it was: only the sent copy is signed.
  EXPECT_FALSE(resp->Request.Header.Has("Authorization"));
}

// ---- signing, credential facts and error answers ----

TEST(HttpxErrors, A401CarriesTheFactsOfThatRequest) {
  Server a;
  a.On("/api/me", Reply::Of(401, R"({"title":"Unauthorized","detail":"token expired","code":"unAuthorized"})")
                      .With("Content-Type", "application/problem+json"));
  auto auth = std::make_shared<CountingAuthorizer>();
  auto c = MustClient({.Authorizer = auth});
  auto resp = Send(*c, "GET", a.URL() + "/api/me");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(CredentialOf(*resp).Class, errs::TokenClass::kBrowserToken);
  base::Error err = c->Error(*resp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind<errs::AuthError>(err));
  auto api = errs::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "unAuthorized");
  EXPECT_EQ(err.Message(), "token expired");
  EXPECT_EQ(api->Credential.Class, errs::TokenClass::kBrowserToken);
  EXPECT_TRUE(api->Credential.FromEnv);
  EXPECT_EQ(auth->observed, std::vector<std::string>{"/api/me 401"});
  // The answer carries the caller's request, unsigned, with its own URL.
  EXPECT_FALSE(resp->Request.Header.Has("Authorization"));
  EXPECT_EQ(resp->Request.URL.String(), a.URL() + "/api/me");
}

TEST(HttpxErrors, BelowFourHundredLeavesTheBodyAlone) {
  Server a;
  a.On("/ok", Reply::Of(200, "body"));
  a.On("/html", Reply::Of(502, "<html><body><h1>Bad gateway</h1>\n<p>downloadToken leak: ?downloadToken=abc</p>"));
  RetryPolicy off{.MaxRetries = -1};
  auto c = MustClient({.Retry = off});
  auto resp = Send(*c, "GET", a.URL() + "/ok");
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(c->Error(*resp));
  auto body = resp->ReadAll(10);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "body");
  resp = Send(*c, "GET", a.URL() + "/html");
  ASSERT_TRUE(resp.ok());
  base::Error err = c->Error(*resp);
  EXPECT_EQ(err.Message(), "HTTP 502 Bad Gateway: Bad gateway downloadToken leak: ?downloadToken=[REDACTED]");
  EXPECT_EQ(errs::AsAPIError(err)->Credential.Class, errs::TokenClass::kOther);
}

TEST(HttpxErrors, SigningFailureSendsNothing) {
  Server a;
  auto auth = std::make_shared<CountingAuthorizer>();
  auth->fail = base::Error::New("no token source");
  auto c = MustClient({.Authorizer = auth});
  auto resp = Send(*c, "GET", a.URL() + "/x");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), HasSubstr("authorizing the request: no token source"));
  EXPECT_TRUE(base::Is(resp.error(), auth->fail));
  EXPECT_TRUE(a.Requests().empty());
}

TEST(HttpxErrors, TransportErrorsAreScrubbedButKeepTheirKind) {
  auto c = MustClient({.Redact = [](const std::string& s) { return base::ReplaceAll(s, "127.0.0.1", "[REDACTED]"); }});
  auto resp = Send(*c, "GET", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/x?downloadToken=abc");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), ::testing::Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(resp.error().Message(), ::testing::Not(HasSubstr("abc")));
  EXPECT_THAT(resp.error().Message(), HasSubstr("[REDACTED]"));
  auto net = base::As<NetError>(resp.error());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->Kind(), NetErrorKind::kRefused);
}

TEST(HttpxErrors, TLSHandshakeTimeoutIsATransientTimeout) {
  // A listener that never accepts: the TCP handshake completes, TLS never does.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Sleeps sleeps;
  auto c = detail::NewClientWithLimits(
      {.Version = "1",
       .Proxy = [](const Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); },
       .Redact = [](const std::string& s) { return base::ReplaceAll(s, "127.0.0.1", "[REDACTED]"); },
       .Retry = sleeps.Policy({.MaxRetries = 1})},
      {.TLSHandshake = 200ms});
  ASSERT_TRUE(c.ok());
  auto resp = Send(**c, "GET", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  close(fd);
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), HasSubstr("TLS handshake timeout"));
  EXPECT_THAT(resp.error().Message(), HasSubstr("[REDACTED]"));
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_TRUE(Transient(resp.error()));
  EXPECT_EQ(sleeps.Got().size(), 1u);
}

// ---- the guard ----

TEST(HttpxGuard, RefusalComesBackUnchangedAndNothingIsSent) {
  Server a;
  a.On("/start", Reply::Redirect(302, "/secret"));
  a.On("/secret", Reply::Of(200));
  base::Error refusal = errs::Usagef("refused %s", "this");
  auto c = MustClient({.Guard = [&](const Request& req, const std::string&) {
    return req.URL.path == "/secret" ? refusal : base::Error();
  }});
  auto resp = Send(*c, "GET", a.URL() + "/nothing");
  ASSERT_TRUE(resp.ok());
  resp = Send(*c, "GET", a.URL() + "/secret");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error() == refusal);
  // A redirect passes the guard too.
  resp = Send(*c, "GET", a.URL() + "/start");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error() == refusal);
  for (const auto& r : a.Requests()) EXPECT_NE(r.Target, "/secret");
}

// ---- bodies: caps and streaming ----

TEST(HttpxBody, CapsReadOneByteMore) {
  Server a;
  const std::size_t cap = 100 * 1024;
  a.On("/at", Reply::Of(200, httptest::Filler(cap)));
  a.On("/over", Reply::Of(200, httptest::Filler(cap + 1)));
  auto c = MustClient();
  auto at = Send(*c, "GET", a.URL() + "/at");
  ASSERT_TRUE(at.ok());
  auto body = at->ReadAll(cap);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, httptest::Filler(cap));
  auto over = Send(*c, "GET", a.URL() + "/over");
  ASSERT_TRUE(over.ok());
  body = over->ReadAll(cap);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "the answer is larger than 102400 bytes");
  EXPECT_TRUE(base::IsKind<AnswerTooLargeError>(body.error()));
  // A prefix leaves the rest unread, without an error.
  over = Send(*c, "GET", a.URL() + "/over");
  ASSERT_TRUE(over.ok());
  auto prefix = base::ReadPrefix(*over->Body, 10);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(*prefix, httptest::Filler(cap).substr(0, 10));
}

// A body that arrived whole may be handed over without a copy: what is read
// is the same as piece by piece, through the client's time limit too, and
// the body is at its end afterwards. A cap below the size, or a body
// already partly read, gives the same text as ever.
TEST(HttpxBody, ABodyReadWholeIsTheSameAsReadInPieces) {
  Server a;
  const std::string data = httptest::Filler(18000);
  a.On("/page", Reply::Of(200, data));
  a.On("/empty", Reply::Of(200, ""));
  ClientOptions limited;
  limited.Timeout = std::chrono::seconds(30);
  const std::shared_ptr<Client> clients[] = {MustClient(), MustClient(std::move(limited))};
  struct Case {
    const char* path;
    std::size_t first_read;  // bytes read before ReadPrefix
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"/page", 0, 1 << 20, data},
      {"/page", 0, data.size(), data},
      {"/page", 0, data.size() - 1, data.substr(0, data.size() - 1)},
      {"/page", 0, 1, data.substr(0, 1)},
      {"/page", 100, 1 << 20, data.substr(100)},
      {"/empty", 0, 10, ""},
  };
  for (const auto& c : clients) {
    for (const Case& k : cases) {
      std::string what = base::Sprintf("%s after %d bytes, limit %d", k.path, k.first_read, k.limit);
      auto resp = Send(*c, "GET", a.URL() + k.path);
      ASSERT_TRUE(resp.ok()) << what;
      if (k.first_read > 0) {
        // Let the whole body arrive first.
        std::string head(k.first_read, '\0');
        auto n = resp->Body->Read(head.data(), head.size());
        ASSERT_TRUE(n.ok()) << what;
        ASSERT_EQ(*n, k.first_read) << what;
      }
      auto got = base::ReadPrefix(*resp->Body, k.limit, ExpectedLength(*resp));
      ASSERT_TRUE(got.ok()) << what << ": " << got.error().Message();
      EXPECT_TRUE(*got == k.want) << what << ": " << got->size() << " bytes";
      // Whatever is left is still there to read.
      auto rest = base::ReadPrefix(*resp->Body, 1 << 20);
      ASSERT_TRUE(rest.ok()) << what;
      EXPECT_TRUE(k.first_read + got->size() + rest->size() == data.size() || k.want.empty()) << what;
      char byte;
      auto end = resp->Body->Read(&byte, 1);
      ASSERT_FALSE(end.ok()) << what;
      EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << what;
      resp->Close();
    }
  }
}

TEST(HttpxBody, DownloadsStreamInPieces) {
  Server a;
  const std::string big = httptest::Filler(3 << 20);
  a.On("/big", Reply::Of(200, big));
  auto c = MustClient();
  auto resp = Send(*c, "GET", a.URL() + "/big");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->ContentLength, static_cast<int64_t>(big.size()));
  std::string got;
  char buf[7000];
  int reads = 0;
  for (;;) {
    auto n = resp->Body->Read(buf, sizeof buf);
    if (!n.ok()) {
      ASSERT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    got.append(buf, *n);
    ++reads;
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_GT(reads, 400);
}

TEST(HttpxBody, CutShortIsAnUnexpectedEnd) {
  Server a;
  a.On("/cut", Reply::CutBody(httptest::Filler(100000), 5000));
  auto c = MustClient();
  auto resp = Send(*c, "GET", a.URL() + "/cut");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = resp->ReadAll(1 << 20);
  ASSERT_FALSE(body.ok());
  auto net = base::As<NetError>(body.error());
  ASSERT_NE(net, nullptr) << body.error().Message();
  EXPECT_EQ(net->Kind(), NetErrorKind::kUnexpectedEOF);
  EXPECT_TRUE(Transient(body.error()));
}

TEST(HttpxBody, ReplayableSourcesAreOpenedForEachSend) {
  Server a;
  a.On("/307", Reply::Redirect(307, "/final"));
  a.On("/final", Reply::Of(201));
  std::atomic<int> opens{0};
  RequestBody body = RequestBody::Source(
      [&] {
        ++opens;
        return base::Result<std::unique_ptr<base::Reader>>(std::make_unique<base::StringReader>("layer bytes"));
      },
      11);
  auto c = MustClient();
  auto resp = Send(*c, "PUT", a.URL() + "/307", body);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(opens.load(), 2);
  auto reqs = a.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, "layer bytes");
  EXPECT_EQ(reqs[1].Body, "layer bytes");
}

// The caller's body source runs inside libcurl's read callback: whatever it
// throws ends that exchange with an error, and the client goes on serving.
TEST(HttpxBody, AThrowingBodySourceEndsTheExchangeWithAnError) {
  // Gives `before` bytes, then throws what raise throws.
  class Throwing : public base::Reader {
   public:
    Throwing(std::size_t before, std::function<void()> raise) : left_(before), raise_(std::move(raise)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (left_ == 0) raise_();
      std::size_t k = std::min(n, left_);
      std::memset(buf, 'b', k);
      left_ -= k;
      return k;
    }

   private:
    std::size_t left_;
    std::function<void()> raise_;
  };
  const auto broke = [] { throw std::runtime_error("the source broke"); };
  struct Case {
    const char* name;
    bool open_throws;
    std::size_t before;  // bytes the reader gives first
    int64_t size;        // -1: sent chunked
    std::function<void()> raise;
    std::string want;
  };
  const Case cases[] = {
      {"the source cannot be opened", true, 0, 10, broke, "internal error: the source broke"},
      {"the first read", false, 0, 10, broke, "internal error: the source broke"},
      {"mid upload, chunked", false, 300 << 10, -1, broke, "internal error: the source broke"},
      {"mid upload, sized", false, 300 << 10, 1 << 20, [] { throw std::bad_alloc(); }, "internal error: out of memory"},
      {"not a std::exception", false, 5, 10, [] { throw 7; }, "internal error"},
  };
  Server a;
  a.On("/up", Reply::Of(201));
  a.On("/after", Reply::Of(200, "still here"));
  auto c = MustClient();
  for (const Case& k : cases) {
    RequestBody body = RequestBody::Source(
        [&k]() -> base::Result<std::unique_ptr<base::Reader>> {
          if (k.open_throws) k.raise();
          return std::unique_ptr<base::Reader>(std::make_unique<Throwing>(k.before, k.raise));
        },
        k.size);
    auto resp = Send(*c, "PUT", a.URL() + "/up", body);
    ASSERT_FALSE(resp.ok()) << k.name;
    EXPECT_THAT(resp.error().Message(), HasSubstr(k.want)) << k.name;
    EXPECT_FALSE(Transient(resp.error())) << k.name << ": " << resp.error().Message();
    auto after = Send(*c, "GET", a.URL() + "/after");
    ASSERT_TRUE(after.ok()) << k.name << ": " << after.error().Message();
    auto text = after->ReadAll(100);
    ASSERT_TRUE(text.ok()) << k.name;
    EXPECT_EQ(*text, "still here") << k.name;
  }
}

// ---- cancellation and time limits ----

TEST(HttpxCancel, WhileWaitingForTheAnswer) {
  Server a;
  a.On("/slow", Reply::Stall(Reply::Of(200)));
  auto c = MustClient();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    a.WaitStalled(1);
    cancel();
  });
  auto resp = Send(*c, "GET", a.URL() + "/slow", {}, {}, ctx);
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  EXPECT_FALSE(Transient(resp.error()));
  EXPECT_EQ(a.Requests().size(), 1u);  // not retried
}

TEST(HttpxCancel, MidTransfer) {
  Server a;
  a.On("/dl", Reply::StallBody(httptest::Filler(1 << 20), 64 * 1024));
  auto c = MustClient();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto resp = Send(*c, "GET", a.URL() + "/dl", {}, {}, ctx);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::atomic<std::size_t> got{0};
  std::atomic<bool> ended{false};
  // Cancels once the reader holds everything sent and waits for more (or
  // after a limit, when the expectation below fails).
  std::thread canceller([&, cancel = cancel] {
    a.WaitStalled(1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.load() < 64 * 1024 && !ended.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  base::Error err;
  char buf[4096];
  for (;;) {
    auto n = resp->Body->Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    got += *n;
  }
  ended = true;
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(got.load(), 64u * 1024);
}

TEST(HttpxCancel, ClientTimeoutCoversTheExchange) {
  Server a;
  a.On("/slow", Reply::Stall(Reply::Of(200)));
  auto c = MustClient({.Retry = {.MaxRetries = -1}, .Timeout = 200ms});
  auto resp = Send(*c, "GET", a.URL() + "/slow");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_FALSE(Transient(resp.error()));
  EXPECT_THAT(resp.error().Message(), HasSubstr("Client.Timeout exceeded while awaiting headers"));
}

// ---- silence ----

// A listener on 127.0.0.1 that runs a script on each connection it accepts
// and keeps every connection open until it goes. With a backlog of 0 and
// Fill, its accept queue is full and never taken from, so the next
// connection is not even accepted by the kernel. With a receive buffer,
// its connections take no more than that before their script reads.
class RawListener {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawListener(Script script, int backlog = 8, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!script) return;
    acceptor_ = std::thread([this, script = std::move(script)] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        scripts_.emplace_back(script, c);
      }
    });
  }
  ~RawListener() {
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : scripts_) t.join();
    for (int c : conns_) close(c);
    for (int c : fillers_) close(c);
    close(fd_);
  }
  // Connects without waiting until the accept queue is full.
  void Fill() {
    for (int i = 0; i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      (void)connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_, fillers_;
  std::vector<std::thread> scripts_;
};

// Holds the connection, reading nothing from it, until either side ends it.
void Mute(int fd) {
  platform::FdWait w{.fd = fd, .until = platform::FdWait::Until::kPeerClosed};
  (void)platform::WaitFds(std::span(&w, 1), std::chrono::milliseconds(-1));
}

// Reads the request, then answers with pieces, each after the pause that
// follows the one before, and holds the connection.
RawListener::Script Drip(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  return [pieces = std::move(pieces), pause](int fd) {
    char buf[4096];
    (void)!recv(fd, buf, sizeof buf, 0);
    for (const std::string& piece : pieces) {
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
      std::this_thread::sleep_for(pause);
    }
    Mute(fd);
  };
}

// A client whose connections give up after 300 ms of silence, with retries
// recorded instead of waited.
std::shared_ptr<Client> SilenceClient(Sleeps& sleeps) {
  auto c = detail::NewClientWithLimits(
      {.Version = "1",
       .Proxy = [](const Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); },
       .Retry = sleeps.Policy()},
      {.Connect = 300ms, .Silence = 300ms});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

TEST(HttpxSilence, ConnectionLimits) {
  EXPECT_EQ(detail::DefaultLimits().Connect, 30s);
  EXPECT_EQ(detail::DefaultLimits().Silence, 2min);
}

// A GET that would be retried after a reset gives up at the first silence,
// names the host and what did not happen, and is sent once.
TEST(HttpxSilence, ASilentHostEndsTheExchangeAtOnce) {
  Server a;
  a.On("/nothing", Reply::Stall(Reply::Of(200)));
  a.On("/stops", Reply::StallBody(httptest::Filler(1 << 20), 1000));
  RawListener mute(Mute);
  // The receive window of the smallest buffer: most of a small upload stays
  // in the client's socket, all of it handed over by libcurl.
  RawListener narrow(Mute, 8, 1);
  // The status line and half a header line, then nothing.
  RawListener halfway(Drip({"HTTP/1.1 200 OK\r\nX-Slow: ab"}, 0ms));
  // Less than a line.
  RawListener three(Drip({"HTT"}, 0ms));
  // Interim answers nobody asked for (tav sends no Expect), then nothing:
  // they only say that the answer is still to come.
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  RawListener continued(Drip({interim}, 0ms));
  RawListener continued_then(Drip({interim + "HTT"}, 0ms));
  RawListener full(nullptr, 0);
  full.Fill();
  const std::string served = a.URL().substr(7);
  struct Case {
    std::string name, method, url;
    RequestBody body;
    bool read_body;
    std::string want;
  } cases[] = {
      {"no answer", "GET", a.URL() + "/nothing", {}, false, served + " did not answer within 300ms"},
      {"the answer stops", "GET", a.URL() + "/stops", {}, true, served + " sent nothing more of its answer for 300ms"},
      // Far more than the socket buffers hold, so the host must read.
      {"the upload stops", "PUT", "http://" + mute.Host() + "/up", RequestBody::Bytes(std::string(64 << 20, 'u')),
       false, mute.Host() + " took nothing more of the upload for 300ms"},
      {"the upload waits in the socket", "PUT", "http://" + narrow.Host() + "/up",
       RequestBody::Bytes(std::string(8 << 10, 'u')), false,
       narrow.Host() + " took nothing more of the upload for 300ms"},
      {"the headers stop",
       "GET",
       "http://" + halfway.Host() + "/h",
       {},
       false,
       halfway.Host() + " sent nothing more of its answer for 300ms"},
      {"unreachable",
       "GET",
       "http://" + full.Host() + "/x",
       {},
       false,
       full.Host() + " could not be reached within 300ms"},
      {"three bytes of the status line",
       "GET",
       "http://" + three.Host() + "/h",
       {},
       false,
       three.Host() + " sent nothing more of its answer for 300ms"},
      {"interim answers, then the upload stops", "PUT", "http://" + continued.Host() + "/up",
       RequestBody::Bytes(std::string(64 << 20, 'u')), false,
       continued.Host() + " took nothing more of the upload for 300ms"},
      // The host read the whole small body with the head.
      {"interim answers to a finished upload", "PUT", "http://" + continued.Host() + "/up", RequestBody::Bytes("small"),
       false, continued.Host() + " did not answer within 300ms"},
      {"interim answers, then part of the answer", "PUT", "http://" + continued_then.Host() + "/up",
       RequestBody::Bytes(std::string(64 << 20, 'u')), false,
       continued_then.Host() + " sent nothing more of its answer for 300ms"},
  };
  for (auto& c : cases) {
    Sleeps sleeps;
    auto client = SilenceClient(sleeps);
    auto resp = Send(*client, c.method, c.url, std::move(c.body));
    base::Error err;
    if (c.read_body) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
      auto body = resp->ReadAll(2 << 20);
      ASSERT_FALSE(body.ok()) << c.name;
      err = body.error();
    } else {
      ASSERT_FALSE(resp.ok()) << c.name;
      err = resp.error();
    }
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(IsSilence(err)) << c.name;
    EXPECT_TRUE(IsTimeout(err)) << c.name;
    EXPECT_FALSE(Transient(err)) << c.name;
    EXPECT_TRUE(sleeps.Got().empty()) << c.name;
  }
  EXPECT_EQ(a.Requests().size(), 2u);
  EXPECT_EQ(mute.Accepted(), 1u);
  EXPECT_EQ(narrow.Accepted(), 1u);
  EXPECT_EQ(halfway.Accepted(), 1u);
  EXPECT_EQ(three.Accepted(), 1u);
  EXPECT_EQ(continued.Accepted(), 2u);
  EXPECT_EQ(continued_then.Accepted(), 1u);
}

// Bytes that are no answer do not name the answer: on a connection that
// carried an answer before, only those that came after the request count;
// over TLS the socket also receives records of TLS's own (session tickets
// after the handshake), so a host that says nothing there did not answer.
TEST(HttpxSilence, BytesThatAreNoAnswerDoNotCount) {
  for (const std::string second : {"", "HTT"}) {
    RawListener host([&](int fd) {
      char buf[4096];
      (void)!recv(fd, buf, sizeof buf, 0);
      const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      (void)!recv(fd, buf, sizeof buf, 0);
      (void)!send(fd, second.data(), second.size(), MSG_NOSIGNAL);
      Mute(fd);
    });
    Sleeps sleeps;
    auto c = SilenceClient(sleeps);
    auto ok = Send(*c, "GET", "http://" + host.Host() + "/first");
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    ASSERT_TRUE(ok->ReadAll(10).ok());
    auto resp = Send(*c, "GET", "http://" + host.Host() + "/second");
    ASSERT_FALSE(resp.ok()) << second;
    EXPECT_THAT(resp.error().Message(), HasSubstr(host.Host() + (second.empty() ? " did not answer within 300ms"
                                                                                : " sent nothing more of its answer")))
        << second;
    EXPECT_EQ(host.Accepted(), 1u) << second;
  }

  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Server tls(ca);
  tls.On("/nothing", Reply::Stall(Reply::Of(200)));
  auto c = detail::NewClientWithLimits(
      {.Version = "1",
       .CAFile = ca.CAFile,
       .Proxy = [](const Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); }},
      {.Connect = 300ms, .Silence = 300ms});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto resp = Send(**c, "GET", tls.URL() + "/nothing");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), HasSubstr(tls.URL().substr(8) + " did not answer within 300ms"));
}

// The limit is on silence, not on the exchange: a host that sends a little
// at a time, its headers too, and a caller that takes its time between
// reads, go on.
TEST(HttpxSilence, SlowIsNotSilent) {
  // A byte of a header line every 100 ms: the line takes far longer than
  // the limit to complete.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nX-Slow: "};
  for (char c : std::string("abcdefghij")) pieces.emplace_back(1, c);
  pieces.push_back("\r\nContent-Length: 2\r\n\r\nok");
  RawListener dripping(Drip(std::move(pieces), 100ms));
  {
    Sleeps sleeps;
    auto c = SilenceClient(sleeps);
    auto resp = Send(*c, "GET", "http://" + dripping.Host() + "/drip");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->Header.Get("X-Slow"), "abcdefghij");
    auto body = resp->ReadAll(10);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, "ok");
  }

  RawListener trickle([](int fd) {
    char buf[4096];
    (void)!recv(fd, buf, sizeof buf, 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      (void)!send(fd, "t", 1, MSG_NOSIGNAL);
    }
  });
  Server a;
  a.On("/big", Reply::Of(200, httptest::Filler(4 << 20)));
  Sleeps sleeps;
  auto c = SilenceClient(sleeps);
  auto slow = Send(*c, "GET", "http://" + trickle.Host() + "/slow");
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  auto body = slow->ReadAll(100);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "tttttttttt");

  auto big = Send(*c, "GET", a.URL() + "/big");
  ASSERT_TRUE(big.ok()) << big.error().Message();
  char b;
  ASSERT_TRUE(big->Body->Read(&b, 1).ok());
  std::this_thread::sleep_for(700ms);
  auto rest = big->ReadAll(8 << 20);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(rest->size(), (4u << 20) - 1);
}

// ---- connections ----

TEST(HttpxConnections, ReusedAcrossRequests) {
  Server a;
  a.On("/r", Reply::Of(200, "x"));
  auto c = MustClient();
  for (int i = 0; i < 5; ++i) {
    auto resp = Send(*c, "GET", a.URL() + "/r");
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(resp->ReadAll(10).ok());
  }
  EXPECT_EQ(a.Requests().size(), 5u);
  EXPECT_EQ(a.Connections(), 1u);
}

TEST(HttpxConnections, APostIsNeverSentTwiceOverADeadReusedConnection) {
  Server a;
  a.On("/warm", Reply::Of(200));
  a.On("/post", {Reply::Cut(), Reply::Of(201)});
  a.On("/get", {Reply::Cut(), Reply::Of(200)});
  Sleeps sleeps;
  auto c = MustClient({.Retry = sleeps.Policy()});
  ASSERT_TRUE(Send(*c, "GET", a.URL() + "/warm").ok());
  auto resp = Send(*c, "POST", a.URL() + "/post", RequestBody::Bytes("once"));
  ASSERT_FALSE(resp.ok());
  auto net = base::As<NetError>(resp.error());
  ASSERT_NE(net, nullptr) << resp.error().Message();
  EXPECT_EQ(net->Kind(), NetErrorKind::kEOF);
  std::size_t posts = 0;
  for (const auto& r : a.Requests()) posts += r.Method == "POST";
  EXPECT_EQ(posts, 1u);
  // A GET may go again at once on a fresh connection.
  ASSERT_TRUE(Send(*c, "GET", a.URL() + "/warm").ok());
  resp = Send(*c, "GET", a.URL() + "/get");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
}

TEST(HttpxConnections, SharedByClientsWithTheSameSettingsOnly) {
  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Server tls(ca);
  tls.On("/r", Reply::Of(200, "x"));
  auto get = [&](Client& c) {
    auto resp = Send(c, "GET", tls.URL() + "/r");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_TRUE(resp->ReadAll(10).ok());
  };
  get(*MustClient({.CAFile = ca.CAFile}));
  get(*MustClient({.CAFile = ca.CAFile}));
  EXPECT_EQ(tls.Connections(), 1u);
  // A connection made with verification is not lent to a client without it.
  get(*MustClient({.Insecure = true}));
  EXPECT_EQ(tls.Connections(), 2u);
}

TEST(HttpxConnections, ConcurrentRequestsFromManyThreads) {
  Server a;
  a.On("/r", Reply::Of(200, "x"));
  auto c = MustClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = Send(*c, "GET", a.URL() + "/r");
        if (resp.ok() && resp->ReadAll(10).ok()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(a.Connections(), 8u);
}

// ---- TLS ----

TEST(HttpxTLS, CAFileAddsTheTestAuthority) {
  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Server tls(ca);
  tls.On("/x", Reply::Of(200, "secure"));
  auto with_ca = MustClient({.CAFile = ca.CAFile});
  auto resp = Send(*with_ca, "GET", tls.URL() + "/x");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = resp->ReadAll(10);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "secure");

  auto without = MustClient();
  resp = Send(*without, "GET", tls.URL() + "/x");
  ASSERT_FALSE(resp.ok());
  auto net = base::As<NetError>(resp.error());
  ASSERT_NE(net, nullptr) << resp.error().Message();
  EXPECT_EQ(net->Kind(), NetErrorKind::kCertificate);
  EXPECT_FALSE(Transient(resp.error()));
}

TEST(HttpxTLS, InsecureWarnsOnceAndSkipsVerification) {
  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Server tls(ca);
  tls.On("/x", Reply::Of(200));
  auto warn = std::make_shared<base::StringWriter>();
  auto c = MustClient({.Insecure = true, .Warn = warn});
  for (int i = 0; i < 2; ++i) {
    auto resp = Send(*c, "GET", tls.URL() + "/x");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  }
  EXPECT_EQ(warn->str(),
            "warning: --insecure is set, so TLS certificates are NOT verified; a network attacker can read and change "
            "everything, including your token. Use --ca-file for a private CA instead.\n");
}

TEST(HttpxTLS, BadCAFilesAreUsageErrors) {
  testutil::TempDir dir;
  std::string missing = dir.Join("missing.pem");
  auto c = NewClient({.CAFile = missing});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "cannot read the CA bundle \"" + missing + "\": open " + missing + ": no such file or directory");
  EXPECT_EQ(errs::ExitCode(c.error()), 2);

  std::string junk =
      dir.Write("junk.pem", "not a certificate\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  c = NewClient({.CAFile = junk});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "the CA bundle \"" + junk + "\" holds no PEM certificate");
  EXPECT_EQ(errs::ExitCode(c.error()), 2);
}

// ---- the debug dump ----

TEST(HttpxDump, GoldenWithSecretsRedacted) {
  Server a;
  a.On("/dl", {Reply::Of(503).With("Retry-After", "0"),
               Reply::Text("ok").With("X-Upload-Token", "t0k3n-value").With("X-Multi", "one").With("X-Multi", "two")});
  auto out = std::make_shared<base::StringWriter>();
  Sleeps sleeps;
  auto c =
      MustClient({.Debug = out,
                  .Redact = [](const std::string& s) { return base::ReplaceAll(s, "registered-secret", "[REDACTED]"); },
                  .Retry = sleeps.Policy()});
  auto resp = Send(*c, "GET", a.URL() + "/dl?downloadToken=abc123&x=1", {},
                   {{"Authorization", "Bearer sekrit"}, {"X-Note", "has registered-secret inside"}});
  ASSERT_TRUE(resp.ok());
  std::string got = std::regex_replace(out->str(), std::regex(R"(\((\d+(\.\d+)?)(ns|µs|ms|s)\))"), "(T)");
  std::string host = "127.0.0.1:" + std::to_string(a.Port());
  std::string request = "> GET http://" + host + "/dl?downloadToken=[REDACTED]&x=1\n" + "> Host: " + host + "\n" +
                        "> Authorization: [REDACTED]\n"
                        "> User-Agent: tav/1.2.3 (linux/amd64)\n"
                        "> X-Note: has [REDACTED] inside\n";
  std::string want = request +
                     "< 503 Service Unavailable (T)\n"
                     "< Content-Length: 0\n"
                     "< Keep-Alive: timeout=1, max=1000\n"
                     "< Retry-After: 0\n"
                     "\n"
                     "* retry 1 of 3 in 0s\n"
                     "\n" +
                     request +
                     "< 200 OK (T)\n"
                     "< Content-Length: 2\n"
                     "< Content-Type: text/plain\n"
                     "< Keep-Alive: timeout=1, max=1000\n"
                     "< X-Multi: one\n"
                     "< X-Multi: two\n"
                     "< X-Upload-Token: [REDACTED]\n"
                     "\n";
  EXPECT_EQ(got, want);
}

TEST(HttpxDump, FailedExchange) {
  auto out = std::make_shared<base::StringWriter>();
  auto c = MustClient({.Debug = out});
  int port = DeadPort();
  auto resp = Send(*c, "GET", "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(out->str(), ::testing::MatchesRegex("> GET http://127\\.0\\.0\\.1:[0-9]+/x\n"
                                                  "> Host: 127\\.0\\.0\\.1:[0-9]+\n"
                                                  "> User-Agent: tav/1\\.2\\.3 \\(linux/amd64\\)\n"
                                                  "< error after [0-9.]+(ns|µs|ms|s): .+\n\n"));
}

// A server that answers one connection with the given bytes, whatever they
// are (status lines and header values no HTTP library would send).
class RawServer {
 public:
  explicit RawServer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!write(conn, answer.data(), answer.size());
      close(conn);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Escape sequences in the reason phrase and in header values (7-bit ESC,
// BEL, the 8-bit CSI both as a character and as a lone byte) never reach the
// dump: a server cannot set the window title or clear the screen.
TEST(HttpxDump, ServerTextsCannotDriveTheTerminal) {
  RawServer srv(
      "HTTP/1.1 200 OK\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "1m\r\n"
      "X-Evil: a\x1b[2Jb\x9b"
      "c\x7f\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto out = std::make_shared<base::StringWriter>();
  auto c = MustClient({.Debug = out, .Retry = {.MaxRetries = -1}});
  auto resp = Send(*c, "GET", srv.URL() + "/x");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::string dump = out->str();
  EXPECT_THAT(dump, HasSubstr("< 200 OK ]0;owned  [2J 1m ("));
  EXPECT_THAT(dump, HasSubstr("< X-Evil: a [2Jb\xef\xbf\xbd"
                              "c \n"));
  for (unsigned char c : dump) {
    EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    EXPECT_NE(c, 0x7f);
  }
  EXPECT_EQ(dump.find("\xc2\x9b"), std::string::npos);
}

// ---- proxies ----

TEST(HttpxProxy, FromTheEnvironmentAndNeverForLoopback) {
  Server proxy, direct;
  proxy.Fallback(
      [](const httptest::Recorded& r) { return r.Method == "CONNECT" ? Reply::Of(403) : Reply::Of(200, "via proxy"); });
  direct.On("/d", Reply::Of(200, "direct"));
  std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy.URL()}, {"https_proxy", proxy.URL()}};
  auto c = MustClient({.Proxy = ProxyFromEnvironment([&](const std::string& k) { return env[k]; })});

  auto resp = Send(*c, "GET", "http://registry.example/npm/x?y=1");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = resp->ReadAll(100);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "via proxy");
  auto seen = proxy.Requests().back();
  EXPECT_EQ(seen.Target, "http://registry.example/npm/x?y=1");
  EXPECT_EQ(seen.Header("Host"), "registry.example");
  EXPECT_EQ(Names(seen), "host,user-agent");

  // https goes through a tunnel; this proxy refuses it.
  resp = Send(*c, "GET", "https://registry.example/x");
  ASSERT_FALSE(resp.ok());
  seen = proxy.Requests().back();
  EXPECT_EQ(seen.Method, "CONNECT");
  EXPECT_EQ(seen.Target, "registry.example:443");

  std::size_t via_proxy = proxy.Requests().size();
  resp = Send(*c, "GET", direct.URL() + "/d");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(direct.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests().size(), via_proxy);
}

TEST(HttpxProxy, LibcurlNeverReadsTheEnvironmentItself) {
  Server proxy, direct;
  proxy.Fallback([](const httptest::Recorded&) { return Reply::Of(200, "via proxy"); });
  direct.On("/d", Reply::Of(200, "direct"));
  setenv("http_proxy", proxy.URL().c_str(), 1);
  setenv("ALL_PROXY", proxy.URL().c_str(), 1);
  auto c = MustClient();  // its proxy function says: direct
  auto resp = Send(*c, "GET", direct.URL() + "/d");
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(direct.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace tav::httpx
