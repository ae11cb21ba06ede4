/*
 * Runs Probe against a scripted HTTP server on the loopback address, through a Doer that really
 * sends requests, and checks the product, How, Reason and how many requests reached the server.
 * The table follows Probe's order of decision: fields of the login answer, then the enveloped
 * shape, then the error-document markers and the login-preflight route. Further tests check the
 * form of the request and the path prefix, the read limit, a forced edition that sends nothing,
 * and the three kinds of error.
 */
#include "hostinfo/probe.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "httptest/server.h"
#include "testutil/httplib_doer.h"

namespace tav::hostinfo {
namespace {

using testutil::HttplibDoer;

// One request as the server received it, for checking the method, path, body and the two headers
// that Probe sets.
struct Recorded {
  std::string method, path, body, content_type, accept;
};

// A panel stand-in on 127.0.0.1 that answers each path from a script (404
// "not found" for any other) and records what it was sent.
class ScriptedServer {
 public:
  void Answer(const std::string& path, int status, std::string body) {
    // Every scripted reply is labelled JSON, so the HTML case tests how Probe reads the body, not
    // the content type.
    srv_.On(path, httptest::Reply::Of(status, std::move(body)).With("Content-Type", "application/json"));
  }
  std::vector<Recorded> Seen() const {
    // A copy of the requests so far; its size shows whether Probe went on to ask the preflight
    // route.
    std::vector<Recorded> seen;
    for (const auto& r : srv_.Requests()) {
      seen.push_back({r.Method, r.Path(), r.Body, r.Header("Content-Type"), r.Header("Accept")});
    }
    return seen;
  }
  std::string URL() const { return srv_.URL(); }

 private:
  httptest::Server srv_;
};

// requests is 1 when the login answer settles the edition and 2 when login-preflight was asked
// too.
struct ProbeCase {
  std::string name;
  int login_status;
  std::string login_body;
  int preflight_status;  // 0: no script (the server answers 404 in plain text)
  std::string preflight_body;
  Product product;
  std::string how;
  std::string reason;
  std::size_t requests;
};

TEST(Probe, ReadsTheShapeOfTheRefusal) {
  // Worked paths: "preflight exists" has no fields and no msgId, but its code marker leads to
  // preflight, whose 400 with a marker means Cloud; "preflight plain 404" gets the server's
  // plain-text 404, which carries no marker, so the result is undetermined; a 500 is not among the
  // statuses that decide anything; "TraceId" fails the exact-name marker check; a text "errors"
  // fails to decode, so the code marker sends Probe to preflight, whose 405 means OS.
  const ProbeCase cases[] = {
      {"usernameOrEmail field", 400, R"({"status":400,"errors":[{"field":"password"},{"field":"usernameOrEmail"}]})", 0,
       "", kCloud, "probed", "the login form asks for usernameOrEmail (Cloud)", 1},
      {"username field", 400, R"({"code":"x","errors":[{"field":"username"}]})", 0, "", kOS, "probed",
       "the login form asks for username (OS)", 1},
      {"field names matched without case", 400, R"({"Errors":[{"Field":"username"}]})", 0, "", kOS, "probed",
       "the login form asks for username (OS)", 1},
      {"envelope", 200, R"({"msgId":"m1","type":"ERROR","text":"bad"})", 0, "", kOS, "probed",
       "the login route answered 200 in the enveloped shape (OS)", 1},
      {"preflight exists", 401, R"({"code":"unauthorized","traceId":"t1"})", 400, R"({"code":"bad","traceId":"t2"})",
       kCloud, "probed", "the login-preflight route exists (Cloud only)", 2},
      {"preflight missing", 401, R"({"code":"unauthorized","traceId":"t1"})", 404, R"({"traceId":"t2"})", kOS, "probed",
       "the login-preflight route does not exist (Cloud only)", 2},
      {"preflight plain 404", 401, R"({"code":"unauthorized","traceId":"t1"})", 0, "", "", "undetermined",
       "the login route answered a JSON body without telling the product, and login-preflight answered 404", 2},
      {"preflight 500 with marker", 401, R"({"traceId":"t1"})", 500, R"({"code":"oops"})", "", "undetermined",
       "the login route answered a JSON body without telling the product, and login-preflight answered 500", 2},
      {"html login page", 200, "<html><body>login</body></html>", 0, "", "", "undetermined",
       "the login route answered 200 without a Tavrin error document", 1},
      {"marker names compared exactly", 401, R"({"TraceId":"t1"})", 0, "", "", "undetermined",
       "the login route answered 401 without a Tavrin error document", 1},
      {"errors of the wrong shape decode to nothing", 400, R"({"errors":"username","code":"c"})", 405,
       R"({"msgId":"x"})", kOS, "probed", "the login-preflight route does not exist (Cloud only)", 2},
      {"the last errors member wins", 400,
       R"({"errors":[{"field":"username"}],"Errors":[{"field":"usernameOrEmail"}]})", 0, "", kCloud, "probed",
       "the login form asks for usernameOrEmail (Cloud)", 1},
      {"the last field member wins", 400, R"({"errors":[{"field":"usernameOrEmail","FIELD":"username"}]})", 0, "", kOS,
       "probed", "the login form asks for username (OS)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps scripts and request counts from carrying over.
    ScriptedServer server;
    server.Answer("/api/auth/login", c.login_status, c.login_body);
    if (c.preflight_status) server.Answer("/api/auth/login-preflight", c.preflight_status, c.preflight_body);
    HttplibDoer doer;
    // An empty forced product makes Probe really ask the host.
    auto r = Probe(base::Context::Background(), doer, server.URL(), "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Product, c.product);
    EXPECT_EQ(r->How, c.how);
    EXPECT_EQ(r->Reason, c.reason);
    EXPECT_EQ(r->Sticky(), c.how == "probed");
    EXPECT_EQ(server.Seen().size(), c.requests);
  }
}

// Both suffixes reduce to "/panel" once trailing slashes are trimmed. Each probe sends two
// requests, because the login 401 carries a code marker and the 429 from preflight then means
// Cloud, giving four in all.
TEST(Probe, SendsAHarmlessLoginUnderThePathPrefix) {
  ScriptedServer server;
  server.Answer("/panel/api/auth/login", 401, R"({"code":"unauthorized"})");
  server.Answer("/panel/api/auth/login-preflight", 429, R"({"code":"slow down"})");
  HttplibDoer doer;
  for (const std::string suffix : {"/panel", "/panel//"}) {
    auto r = Probe(base::Context::Background(), doer, server.URL() + suffix, "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Product, kCloud);
  }
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, "{}");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.accept, "application/json, application/problem+json");
  }
  // The first three paths show that login comes before preflight and that the second probe starts
  // again with login.
  EXPECT_EQ(seen[0].path, "/panel/api/auth/login");
  EXPECT_EQ(seen[1].path, "/panel/api/auth/login-preflight");
  EXPECT_EQ(seen[2].path, "/panel/api/auth/login");
}

TEST(Probe, ReadsAtMost64KiB) {
  ScriptedServer server;
  HttplibDoer doer;
  // Valid JSON within the first 65,536 bytes, followed by bytes that would
  // spoil it: only the prefix is read.
  std::string body = R"({"msgId":"m"})";
  // The padding brings the body to exactly 65536 bytes, kProbeReadLimit, so "garbage" falls past
  // what is read; the spaces after the object are valid JSON, and msgId alone gives OS.
  body.resize(65536, ' ');
  server.Answer("/api/auth/login", 200, body + "garbage");
  auto r = Probe(base::Context::Background(), doer, server.URL(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Product, kOS);

  // A document cut by the limit does not decode.
  std::string big = R"({"msgId":"m","pad":")" + std::string(70000, 'x') + R"("})";
  server.Answer("/api/auth/login", 200, big);
  r = Probe(base::Context::Background(), doer, server.URL(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->How, "undetermined");
}

TEST(Probe, ForcedEditionSendsNothing) {
  ScriptedServer server;
  HttplibDoer doer;
  // The unreachable name shows that nothing is sent; a forced result is not sticky.
  auto r = Probe(base::Context::Background(), doer, "https://unreachable.invalid", kCloud);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Product, kCloud);
  EXPECT_EQ(r->How, "forced");
  EXPECT_EQ(r->Reason, "set with --type");
  EXPECT_FALSE(r->Sticky());
}

// A client whose body fails half-way.
class BrokenBodyDoer : public Doer {
 public:
  // Every read fails, so Do succeeds but reading the body fails right after.
  class FailingReader : public base::Reader {
   public:
    base::Result<std::size_t> Read(char*, std::size_t) override { return base::Error::New("connection reset"); }
  };
  // Answers without contacting any host, so the URL is never resolved.
  base::Result<Response> Do(const base::Context&, const Request&) override {
    Response r;
    r.Status = 401;
    r.Body = std::make_unique<FailingReader>();
    return r;
  }
};

TEST(Probe, ErrorsOnlyWhenItCannotAsk) {
  HttplibDoer doer;
  // A wrong scheme, credentials, no scheme and an empty host are all refused before any request is
  // sent.
  for (const char* bad : {"ftp://registry.example", "https://alice:pw@registry.example", "/relative", "https://"}) {
    auto r = Probe(base::Context::Background(), doer, bad, "");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "probe: the API URL must be an absolute http or https URL without credentials");
  }

  // A port nobody listens on.
  std::string closed;
  {
    // The server lives only in this block; afterwards its URL names a port the test expects to be
    // closed.
    ScriptedServer gone;
    closed = gone.URL();
  }
  auto r = Probe(base::Context::Background(), doer, closed, "");
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks only the prefix, since the rest of the text comes from the
  // transport.
  EXPECT_EQ(r.error().Message().rfind("probe: asking the host which Tavrin product it runs: ", 0), 0u)
      << r.error().Message();

  BrokenBodyDoer broken;
  r = Probe(base::Context::Background(), broken, "https://registry.example", "");
  ASSERT_FALSE(r.ok());
  // The reader's error text is wrapped through %w, so it ends the message unchanged.
  EXPECT_EQ(r.error().Message(), "probe: reading the answer: connection reset");
}

}  // namespace
}  // namespace tav::hostinfo
