/*
 * Tests the server version check against a minimum of 26.11.0. Judge classifies release strings,
 * Fetch turns each /api/info answer into an outcome, and Gate combines the fetch, the verdict and
 * a per-host memo kept in the hosts profile. InfoServer answers every request with a status and
 * body the test chooses. GateTest wires that server into GateOptions with an httplib client, a
 * store in a temporary directory, an adjustable clock and a captured warning writer, then reads
 * the memo back through the same store.
 */
#include "serverversion/serverversion.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/format.h"
#include "errs/errs.h"
#include "httptest/server.h"
#include "serverversion/gate.h"
#include "testutil/httplib_doer.h"
#include "testutil/tempdir.h"

namespace tav::serverversion {
namespace {

using testutil::HttplibDoer;

// A server on 127.0.0.1 whose /api/info answer the test sets; it counts
// the requests and keeps their paths and Accept headers.
class InfoServer {
 public:
  InfoServer() {
    // The fallback answers every path, so a request under any prefix gets the same reply. The lock
    // pairs with Answer, so the test thread can change the reply while the server thread serves.
    srv_.Fallback([this](const httptest::Recorded&) {
      std::lock_guard<std::mutex> lock(mu_);
      return httptest::Reply::Of(status_, body_).With("Content-Type", "application/json");
    });
  }
  // The new status and body apply from the next request on; earlier recordings are kept.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Builds the list from the server's own request log in arrival order, so a test can count
  // requests or check the exact path asked.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& r : srv_.Requests()) paths.push_back(r.Path());
    return paths;
  }
  // The Accept header of the last request.
  std::string Accept() const {
    auto requests = srv_.Requests();
    // Yields an empty string when no request has arrived.
    return requests.empty() ? std::string() : requests.back().Header("Accept");
  }
  std::string URL() const { return srv_.URL(); }

 private:
  httptest::Server srv_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// The rules these cases pin down: only a lowercase leading "v" is dropped, surrounding spaces are
// trimmed, leading zeros are accepted, and exactly three numeric parts are required. A ten-digit
// part is not a release, while a nine-digit one is. Parts compare major first, so "26.11.1" beats
// 26.11.0 on the patch, and "25.99.99" is older despite its larger minor and patch.
TEST(Judge, ReleasesAgainstTheMinimum) {
  const std::pair<const char*, Verdict> cases[] = {
      {"26.11.0", Verdict::kNewEnough},
      {"v26.11.0", Verdict::kNewEnough},
      {" 27.0.0 ", Verdict::kNewEnough},
      {"26.11.1", Verdict::kNewEnough},
      {"26.12.0", Verdict::kNewEnough},
      {"26.10.9", Verdict::kOlder},
      {"v26.10.9", Verdict::kOlder},
      {"25.99.99", Verdict::kOlder},
      {"026.011.000", Verdict::kNewEnough},
      {"26.11", Verdict::kNotRelease},
      {"26.11.0-rc1", Verdict::kNotRelease},
      {"1234567890.0.0", Verdict::kNotRelease},
      {"999999999.0.0", Verdict::kNewEnough},
      {"V26.11.0", Verdict::kNotRelease},
      {"vv26.11.0", Verdict::kNotRelease},
      {"26..0", Verdict::kNotRelease},
      {"", Verdict::kNotRelease},
      {"snapshot", Verdict::kNotRelease},
      {"+26.11.0", Verdict::kNotRelease},
      {"26.11.0.1", Verdict::kNotRelease},
  };
  // Streaming the input string names the failing case in the output.
  for (const auto& [release, want] : cases) EXPECT_EQ(Judge(release), want) << release;
}

// Fetch returns ok for every HTTP answer and reports the outcome in its fields. Release and commit
// are trimmed. Member names match in any case. A 200 body with errorCode NOT_FOUND counts as no
// endpoint, just as a 404 does. A non-string release reads as "did not answer JSON". A 500 is
// unknown even when its body holds a release.
TEST(Fetch, TurnsEveryAnswerIntoAnOutcome) {
  struct Case {
    int status;
    std::string body;
    Outcome outcome;
    std::string release, commit, reason;
  };
  const Case cases[] = {
      {200, R"({"build":{"release":" v26.11.0 ","commit":" abc123 "}})", Outcome::kFound, "v26.11.0", "abc123", ""},
      {200, R"({"BUILD":{"Release":"27.0.0"}})", Outcome::kFound, "27.0.0", "", ""},
      {200, R"({"build":{"release":"  "}})", Outcome::kUnknown, "", "", "/api/info answered without a build release"},
      {200, R"({"msgId":"m","errorCode":"NOT_FOUND"})", Outcome::kNoEndpoint, "", "", ""},
      {200, R"({"msgId":"m"})", Outcome::kUnknown, "", "", "/api/info answered without a build release"},
      {200, "<html></html>", Outcome::kUnknown, "", "", "/api/info did not answer JSON"},
      {200, R"({"build":{"release":26}})", Outcome::kUnknown, "", "", "/api/info did not answer JSON"},
      {200, R"(["26.11.0"])", Outcome::kUnknown, "", "", "/api/info did not answer JSON"},
      // Duplicate members, in any case: the last one wins.
      {200, R"({"build":{"release":"26.0.0","Release":"27.1.0","RELEASE":"28.2.0"}})", Outcome::kFound, "28.2.0", "",
       ""},
      {200, R"({"build":{"release":"27.0.0"},"Build":{"commit":"c1"}})", Outcome::kFound, "27.0.0", "c1", ""},
      {404, "", Outcome::kNoEndpoint, "", "", ""},
      {500, R"({"build":{"release":"27.0.0"}})", Outcome::kUnknown, "", "", "/api/info answered HTTP 500"},
  };
  // One server serves all cases; each Answer replaces the previous reply.
  InfoServer server;
  HttplibDoer doer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Answer(c.status, c.body);
    auto info = Fetch(base::Context::Background(), doer, server.URL());
    // An error result is reserved for a bad API URL, as the next test shows, so every answer here
    // must be ok.
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->Status, c.outcome);
    EXPECT_EQ(info->Release, c.release);
    EXPECT_EQ(info->Commit, c.commit);
    EXPECT_EQ(info->Reason, c.reason);
  }
  // Only the last request's Accept header is checked.
  EXPECT_EQ(server.Accept(), "application/json");
}

// The valid JSON is padded with newlines to exactly 65536 bytes and followed by junk. The body
// therefore parses only if Fetch stops reading at 64 KiB. The URL ends in "/panel/", and the
// expected path "/panel/api/info" shows the prefix's trailing slash is not doubled.
TEST(Fetch, AsksUnderThePathPrefixAndReadsAtMost64KiB) {
  InfoServer server;
  HttplibDoer doer;
  std::string body = R"({"build":{"release":"26.11.0"}})";
  // Newlines are whitespace after the JSON object, so the padding alone keeps the document valid.
  body.resize(65536, '\n');
  server.Answer(200, body + "trailing junk beyond the limit");
  auto info = Fetch(base::Context::Background(), doer, server.URL() + "/panel/");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Status, Outcome::kFound);
  EXPECT_EQ(server.Paths(), std::vector<std::string>{"/panel/api/info"});

  // The three cases are a non-HTTP scheme, a URL carrying user credentials, and a URL with no
  // scheme at all.
  for (const char* bad : {"ftp://a.example", "https://u:p@a.example", "a.example"}) {
    auto r = Fetch(base::Context::Background(), doer, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "version check: the API URL must be an absolute http or https URL without credentials");
  }
}

// ---- The gate ------------------------------------------------------------------

class GateTest : public ::testing::Test {
 protected:
  // The profile for registry.example starts empty, so a memo has a place to be stored. Now reads
  // the member now, so a test moves the clock by assigning to it.
  void SetUp() override {
    tmp.Write("conf/hosts.yml", "registry.example: {}\n");
    opts.Host = "registry.example";
    opts.APIURL = server.URL();
    opts.Store = &store;
    opts.Client = &doer;
    opts.Now = [this] { return now; };
    opts.ErrOut = &err_out;
  }
  // Returns nullopt when the hosts file does not load or lacks the host; otherwise it returns the
  // profile's Server field as stored.
  std::optional<config::ServerCheck> Memo() {
    auto hosts = store.LoadHosts();
    if (!hosts.ok() || !hosts->count("registry.example")) return std::nullopt;
    return hosts->at("registry.example").Server;
  }

  testutil::TempDir tmp;
  config::Store store = config::NewStore(tmp.Join("conf"));
  InfoServer server;
  HttplibDoer doer;
  base::StringWriter err_out;
  base::Time now = base::Time::Date(2025, 6, 1, 12, 0, 0);
  GateOptions opts;
};

// The memo keeps the release as reported, with its "v", together with the API URL and the check
// time. It is trusted below 24 hours; at exactly 24 hours the server is asked again and CheckedAt
// moves forward.
TEST_F(GateTest, GoodAnswerIsRememberedFor24Hours) {
  server.Answer(200, R"({"build":{"release":"v27.0.0"}})");
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  auto memo = Memo();
  ASSERT_TRUE(memo);
  EXPECT_EQ(memo->Release, "v27.0.0");
  EXPECT_EQ(memo->APIURL, server.URL());
  EXPECT_EQ(memo->CheckedAt, now);
  EXPECT_EQ(server.Paths().size(), 1u);

  now = now.Add(std::chrono::hours(23));
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  // At 23 hours the memo is still fresh, so no request is sent.
  EXPECT_EQ(server.Paths().size(), 1u);  // trusted, nothing sent

  now = now.Add(std::chrono::hours(1));
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_EQ(server.Paths().size(), 2u);  // 24 hours: asked again
  EXPECT_EQ(Memo()->CheckedAt, now);

  // The memo's URL must match exactly, so even an added trailing slash counts as another URL.
  opts.APIURL = server.URL() + "/";  // another API URL asks again
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_EQ(server.Paths().size(), 3u);
  EXPECT_EQ(err_out.str(), "");
}

// MemoFresh rejects a CheckedAt later than now, a remembered release older than the minimum, and a
// different API URL. A non-release string such as "nightly" still counts as fresh.
TEST_F(GateTest, MemoFromTheFutureOrOfAnOlderReleaseIsNotTrusted) {
  const base::Time t0 = now;
  // The memo is dated five minutes after now.
  config::ServerCheck check{"27.0.0", server.URL(), t0.Add(std::chrono::minutes(5))};
  EXPECT_FALSE(MemoFresh(check, server.URL(), t0));
  check.CheckedAt = t0;
  EXPECT_TRUE(MemoFresh(check, server.URL(), t0));
  check.Release = "26.10.0";
  EXPECT_FALSE(MemoFresh(check, server.URL(), t0));
  check.Release = "nightly";
  EXPECT_TRUE(MemoFresh(check, server.URL(), t0));
  EXPECT_FALSE(MemoFresh(check, server.URL() + "/x", t0));
}

// Gate refuses a server older than the minimum with ServerTooOldError and exit code 2, and the
// memo is removed. A 404 is refused the same way, with an empty Version. Neither case writes a
// warning.
TEST_F(GateTest, OlderServerIsRefusedAndForgotten) {
  // The stored memo's URL ends in "/old", so it does not match opts.APIURL and Gate asks the
  // server rather than reusing it.
  ASSERT_FALSE(store.RememberServerCheck(
      "registry.example", config::ServerCheck{"26.11.0", server.URL() + "/old", now.Add(-std::chrono::hours(1))}));
  for (const char* release : {"26.10.9", "v26.10.9"}) {
    server.Answer(200, base::Sprintf(R"({"build":{"release":"%s"}})", release));
    base::Error err = Gate(base::Context::Background(), opts);
    ASSERT_TRUE(err);
    auto too_old = base::As<errs::ServerTooOldError>(err);
    ASSERT_TRUE(too_old);
    EXPECT_EQ(too_old->Version, release);
    EXPECT_EQ(too_old->Minimum, "26.11.0");
    EXPECT_EQ(too_old->Host, "registry.example");
    EXPECT_EQ(errs::ExitCode(err), 2);
    EXPECT_FALSE(Memo());
  }
  server.Answer(404, "");
  base::Error err = Gate(base::Context::Background(), opts);
  auto too_old = base::As<errs::ServerTooOldError>(err);
  ASSERT_TRUE(too_old);
  EXPECT_EQ(too_old->Version, "");
  EXPECT_EQ(err_out.str(), "");
}

// An HTTP 500 only warns, and nothing is remembered. A build that is not a release also warns, but
// it is remembered. While that memo is fresh a second Gate sends nothing and writes no second
// warning; a separate writer captures exactly that one warning.
TEST_F(GateTest, OddAnswersWarnAndGoOn) {
  server.Answer(500, "");
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_EQ(err_out.str(),
            "warning: could not read the version of the Tavrin OS server at registry.example (/api/info answered HTTP "
            "500); tav needs 26.11.0 or newer and goes on without the check\n");
  EXPECT_FALSE(Memo());

  base::StringWriter second;
  opts.ErrOut = &second;
  server.Answer(200, R"({"build":{"release":"main-SNAPSHOT"}})");
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  ASSERT_FALSE(Gate(base::Context::Background(), opts));  // remembered: warned once
  EXPECT_EQ(second.str(),
            "warning: the Tavrin OS server at registry.example reports the build \"main-SNAPSHOT\", which is not a "
            "release; tav cannot compare it with the minimum 26.11.0 and goes on\n");
  ASSERT_TRUE(Memo());
  EXPECT_EQ(Memo()->Release, "main-SNAPSHOT");
}

TEST_F(GateTest, UnreachableServerOrNoClientIsSilent) {
  {
    // The server is destroyed when this block ends, so its URL then refuses connections.
    InfoServer gone;
    opts.APIURL = gone.URL();
  }
  // An unreachable server gives no error, no warning and no memo.
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  // With no client, Gate sends nothing at all, as the empty request log confirms.
  opts.Client = nullptr;
  opts.APIURL = server.URL();
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_TRUE(server.Paths().empty());
  EXPECT_EQ(err_out.str(), "");
  EXPECT_FALSE(Memo());
}

// For a host without a profile the hosts file stays byte-for-byte unchanged. With a null Store
// Gate still asks the server, which makes the second request counted below.
TEST_F(GateTest, HostWithoutProfileOrDirectoryStoresNothing) {
  server.Answer(200, R"({"build":{"release":"27.0.0"}})");
  opts.Host = "other.example";
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_EQ(tmp.Read("conf/hosts.yml"), "registry.example: {}\n");
  opts.Store = nullptr;
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  EXPECT_EQ(server.Paths().size(), 2u);
}

TEST_F(GateTest, FailingMemoStoreOnlyWarns) {
  server.Answer(200, R"({"build":{"release":"27.0.0"}})");
  // The duplicate key makes the hosts file invalid YAML, so storing the memo fails. Gate still
  // returns no error and only warns.
  tmp.Write("conf/hosts.yml", "registry.example: {}\nregistry.example: {}\n");
  ASSERT_FALSE(Gate(base::Context::Background(), opts));
  // rfind(prefix, 0) == 0 checks that the warning starts with this text.
  EXPECT_EQ(err_out.str().rfind("warning: could not store the version check in the profile of registry.example: " +
                                    tmp.Join("conf/hosts.yml") + " is not valid YAML",
                                0),
            0u)
      << err_out.str();
}

}  // namespace
}  // namespace tav::serverversion
