/*
 * Tests the panel's fault injection end to end: scripted error answers, matching by method, path
 * pattern and predicate, the edition-specific error body, rewriting of JSON replies and paging,
 * oversized, cut and held answers. The fixture starts a Cloud panel with one account, five NPM
 * repositories and a token, and each test injects faults before sending requests with Fetch. Two
 * further tests check that the panel serves HTTPS with the test authority, and that the
 * stand-alone program serves sample data on the address it prints.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "panel/fetch_test.h"
#include "panel/panel.h"
#include "testutil/background.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::panel {
namespace {

using testing::Fetch;

// Each test starts with alice owning five NPM repositories and a token of hers; the first
// repository's DiskUsage is 1024.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(Edition::kCloud); }
  void Begin(Edition e) {
    p.Start(e);
    p.AddAccount({.Username = "alice"});
    p.AddRepos(5, "alice", "NPM");
    token = p.IssueToken("alice");
  }
  Panel p;
  std::string token;
};

TEST_F(FaultTest, ScriptedStatusAnswersInsteadOfTheRouteForTheGivenTimes) {
  // Times(2) uses the fault up twice, so the third POST below reaches the route and creates the
  // repository.
  p.Inject(Fault::Status(503).On("POST", "/api/repos").Times(2));
  for (int i = 0; i < 2; ++i) {
    auto a = Fetch(p, "POST", "/api/repos", token, R"({"name":"x","type":"NPM"})");
    EXPECT_EQ(a.Status, 503);
    EXPECT_EQ(a.JSON()["code"], "serviceUnavailable");
  }
  EXPECT_EQ(p.With([](State& s) { return s.Repos.size(); }), 5u);  // nothing was created meanwhile
  EXPECT_EQ(Fetch(p, "GET", "/api/repos", token).Status, 200);     // another method is untouched
  EXPECT_EQ(Fetch(p, "POST", "/api/repos", token, R"({"name":"x","type":"NPM"})").Status, 201);
}

TEST_F(FaultTest, MatchesByPatternAndPredicate) {
  // An empty method matches every method, and "**" takes the deeper segments, so the settings path
  // matches.
  p.Inject(Fault::Status(401, "accessNotAllowed").On("", "/api/repos/{owner}/{repo}/**"));
  // The predicate sees the parsed request, so "?page=0" passes to the route and only "?page=1"
  // gets the HTML page.
  p.Inject(Fault::HTML(502).When([](const Request& r) { return r.QueryValue("page") == "1"; }));
  auto settings = Fetch(p, "GET", "/api/repos/alice/repo-00001/settings", token);
  EXPECT_EQ(settings.Status, 401);
  EXPECT_EQ(settings.JSON()["code"], "accessNotAllowed");
  EXPECT_EQ(Fetch(p, "GET", "/api/repos?page=0", token).Status, 200);
  auto html = Fetch(p, "GET", "/api/repos?page=1", token);
  EXPECT_EQ(html.Status, 502);
  EXPECT_EQ(html.Header("Content-Type"), "text/html");
  EXPECT_THAT(html.Body, ::testing::HasSubstr("<title>502 Bad Gateway</title>"));
}

// The OS edition answers with its msgId envelope even when the fault's status is 200; errorCode
// carries the trace ID.
TEST_F(FaultTest, EnvelopeFailuresAlsoWithStatus200OnTavrinOS) {
  Panel os;
  os.Start(Edition::kOS);
  os.Inject(Fault::Status(200, "repoNotFound", "no such repository"));
  auto a = Fetch(os, "GET", "/api/repos/x");
  EXPECT_EQ(a.Status, 200);
  auto body = a.JSON();
  EXPECT_EQ(body["msgId"], "repoNotFound");
  EXPECT_EQ(body["type"], "ERROR");
  EXPECT_EQ(body["text"], "no such repository");
  EXPECT_FALSE(body["errorCode"].get<std::string>().empty());
}

TEST_F(FaultTest, WrongTypedMembersInRowsAndAnswers) {
  // Both faults match the first request, but only the first injected one applies to it; the Member
  // fault waits for the next request.
  p.Inject(Fault::EachRow("diskUsage", "lots").Times(1));
  p.Inject(Fault::Member("/page/number", INT64_MAX).Times(1));
  auto rows = Fetch(p, "GET", "/api/repos", token).JSON();
  for (const auto& row : rows["content"]) EXPECT_EQ(row["diskUsage"], "lots");
  EXPECT_EQ(rows["page"]["number"], 0);  // only the first matching fault applies
  auto next = Fetch(p, "GET", "/api/repos", token).JSON();
  EXPECT_EQ(next["page"]["number"], INT64_MAX);
  EXPECT_EQ(next["content"][0]["diskUsage"], 1024);
}

TEST_F(FaultTest, StalledPaging) {
  // The reply asked for page 3 comes back as page 0 with at least two pages.
  p.Inject(Fault::Stall(PagingStall::kSamePage).Times(1));
  auto same = Fetch(p, "GET", "/api/repos?page=3&size=2", token).JSON();
  EXPECT_EQ(same["page"]["number"], 0);
  EXPECT_GE(same["page"]["totalPages"], 2);

  // From page 0 the empty reply claims number + 2 = 2 pages.
  p.Inject(Fault::Stall(PagingStall::kEmptyPage).Times(1));
  auto empty = Fetch(p, "GET", "/api/repos?page=0&size=2", token).JSON();
  EXPECT_TRUE(empty["content"].empty());
  EXPECT_EQ(empty["page"]["totalPages"], 2);

  p.Inject(Fault::Stall(PagingStall::kEndless));
  // Five repositories at size 2 leave page 999 past the end and empty, so the stall adds its one
  // row and echoes the page asked.
  auto far = Fetch(p, "GET", "/api/repos?page=999&size=2", token).JSON();
  EXPECT_EQ(far["content"].size(), 1u);
  EXPECT_EQ(far["page"]["number"], 999);
  EXPECT_EQ(far["page"]["totalPages"], INT64_MAX);
}

TEST_F(FaultTest, OversizedTruncatedAndDroppedAnswers) {
  // The bracket and quote pairs take four of the bytes asked, the filler the rest.
  p.Inject(Fault::Oversized((1 << 20) + 1).Times(1));
  auto big = Fetch(p, "GET", "/api/repos", token);
  EXPECT_EQ(big.Body.size(), (1u << 20) + 1);
  EXPECT_EQ(big.Body.substr(0, 2), "[\"");
  EXPECT_EQ(big.Body.substr(big.Body.size() - 2), "\"]");

  p.Inject(Fault::Truncated(10).Times(1));
  EXPECT_EQ(Fetch(p, "GET", "/api/repos", token).Status, 0);  // the client sees the body cut short

  p.Inject(Fault::Close().Times(1));
  EXPECT_EQ(Fetch(p, "GET", "/api/repos", token).Status, 0);
  // The journal keeps all three requests; the truncated one keeps the route's status and the
  // closed one is recorded with 0.
  auto reqs = p.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Status, 200);  // answered, then cut
  EXPECT_EQ(reqs[2].Status, 0);    // never answered
}

TEST_F(FaultTest, HeldAnswersWaitForRelease) {
  p.Inject(Fault::Hold().Times(1));
  // Fetch blocks in the client thread until Release, so WaitHeld must first see the held reply.
  std::thread client([&] { EXPECT_EQ(Fetch(p, "GET", "/api/repos", token).Status, 200); });
  p.WaitHeld(1);
  // The request is already journaled while its reply is held.
  EXPECT_EQ(p.Requests().size(), 1u);
  p.Release();
  client.join();
}

TEST(PanelTLS, ServesHTTPSWithTheTestAuthority) {
  testutil::TempDir dir;
  auto ca = httptest::TestCA::Make(dir.path());
  Panel p;
  Options o;
  o.edition = Edition::kOS;
  o.TLS = &ca;
  p.Start(o);
  // rfind with position 0 tests that the URL starts with the https prefix.
  ASSERT_EQ(p.BaseURL().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient cli("127.0.0.1", p.Port());
  cli.set_ca_cert_path(ca.CAFile.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The stand-alone program prints its address first and serves sample data until stopped.
TEST(PanelProgram, ServesSampleDataOnTheAddressItPrints) {
  for (std::string type : {"os", "cloud"}) {
    SCOPED_TRACE(type);
    std::string prog = testutil::BinaryDir() + "/tests/panel/tav-test-panel";
    testutil::TempDir t;
    testutil::Background panel;
    // An empty string from Start and WaitForLine means success; the log file collects the
    // program's output.
    ASSERT_EQ(panel.Start({.argv = {prog, "--type", type}, .log = t.Join("panel.out")}), "");
    // "repo list" ends the last printed line, so the address and the token line are already in the
    // log.
    ASSERT_EQ(panel.WaitForLine("repo list"), "");
    std::string text = panel.Log();

    std::string url = text.substr(0, text.find('\n'));
    // 13 is the length of "TAVRIN_TOKEN=", so the token begins right after it and ends at the next
    // newline.
    std::string token = text.substr(text.find("TAVRIN_TOKEN=") + 13);
    token = token.substr(0, token.find('\n'));
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << text;
    httplib::Client cli(url);
    auto res = cli.Get("/api/repos", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, ::testing::HasSubstr("\"libs\""));

    testutil::BackgroundExit exit = panel.Stop();
    // A zero exit code shows the program stops cleanly on the stop signal.
    EXPECT_EQ(exit.code, 0) << exit.signal << panel.Log();
  }
}

}  // namespace
}  // namespace tav::panel
