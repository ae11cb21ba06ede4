/*
 * Tests scan starting and waiting against scripted fakes in place of a server or a real clock.
 * StartOrAttach runs on a backend that hands out queued trigger and overview answers and counts
 * its calls, so each case pins how many requests a path makes. Poller::Until runs mostly on a fake
 * clock whose sleep advances time and records each pause, so pause growth and the shortened last
 * pause are checked exactly. Two tests use NewPoller's real clock, where cancellation and the
 * context deadline are what matters. Errors are APIError values built by APIErr.
 */
#include "scanflow/scanflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "errs/errs.h"
#include "httpx/errors.h"

namespace tav::scanflow {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds an API error with the given HTTP status and code; its message is "status <n>", which the
// cases match as a substring.
base::Error APIErr(int status, const std::string& code = "") {
  auto e = std::make_shared<errs::APIError>();
  e->Status = status;
  e->Code = code;
  e->Detail = "status " + std::to_string(status);
  return base::Error(e);
}

// A ScanBackend that answers TriggerScan and ScanOverview from scripts.
class scriptedScans : public api::ScanBackend {
 public:
  // Answers are consumed front first, one per call, so a case lists them in the order the calls
  // happen.
  std::deque<base::Result<std::string>> triggers;
  std::deque<base::Result<api::ScanOverview>> overviews;
  // Counted so each case can check how many triggers and overview reads its path made.
  int trigger_calls = 0;
  int overview_calls = 0;

  base::Result<std::string> TriggerScan(const base::Context&, const api::ArtifactRef&) override {
    ++trigger_calls;
    auto r = triggers.front();
    triggers.pop_front();
    return r;
  }
  base::Result<api::ScanOverview> ScanOverview(const base::Context&, const api::ArtifactRef&) override {
    ++overview_calls;
    auto r = overviews.front();
    overviews.pop_front();
    return r;
  }
  // Only TriggerScan and ScanOverview are scripted; the other methods fail if they are reached.
  base::Result<api::Scan> GetScan(const base::Context&, const std::string&, const std::string&) override {
    return base::Error::New("unused");
  }
  base::Seq<api::Scan> ListAllScans(const base::Context&, const api::ScanFilter&, const paging::Params&) override {
    return base::SeqError<api::Scan>(base::Error::New("unused"));
  }
  base::Seq<api::Scan> ListScans(const base::Context&, const api::ArtifactRef&, const paging::Params&) override {
    return base::SeqError<api::Scan>(base::Error::New("unused"));
  }
  base::Seq<api::Finding> ScanFindings(const base::Context&, const std::string&, const std::string&,
                                       const paging::Params&) override {
    return base::SeqError<api::Finding>(base::Error::New("unused"));
  }
};

// An overview naming scan id in the given status; an empty id stands for a version with no running
// scan.
api::ScanOverview Overview(const std::string& id, const std::string& status) {
  api::ScanOverview o;
  o.ScanID = id;
  o.Status = status;
  return o;
}

TEST(StartOrAttach, StartsOrAttachesToTheRunningScan) {
  struct Case {
    std::string name;
    std::vector<base::Result<std::string>> triggers;
    std::vector<base::Result<api::ScanOverview>> overviews;
    std::string want_id, want_status;
    bool want_attached;
    std::string want_error;  // substring; empty for success
    // Expected call counts; the kept finishing case shows the loop stops after 3 triggers and 3
    // overview reads.
    int trigger_calls, overview_calls;
  };
  base::Error running = APIErr(409, "scanAlreadyRunning");
  // Paths traced: a 409 with another code is returned at once, an empty overview id returns the
  // 409 itself, a COMPLETED overview leads to a second trigger that starts s2 unattached, three
  // final overviews in a row end with the wrapped 409, and a failed overview read gives an
  // AttachError.
  const std::vector<Case> cases = {
      {"started", {std::string("s1")}, {}, "s1", "", false, "", 1, 0},
      {"attached", {running}, {Overview("s0", "RUNNING")}, "s0", "RUNNING", true, "", 1, 1},
      {"other 409", {APIErr(409, "scannerDisabled")}, {}, "", "", false, "status 409", 1, 0},
      {"no scan named", {running}, {Overview("", "")}, "", "", false, "status 409", 1, 1},
      {"finished meanwhile", {running, std::string("s2")}, {Overview("s0", "COMPLETED")}, "s2", "", false, "", 2, 1},
      {"kept finishing",
       {running, running, running},
       {Overview("a", "COMPLETED"), Overview("b", "FAILED"), Overview("c", "COMPLETED")},
       "",
       "",
       false,
       "a scan of this version kept starting and finishing while tav tried to attach to it; try again: status 409",
       3,
       3},
      {"overview failed",
       {running},
       {APIErr(503)},
       "",
       "",
       false,
       "status 409 (looking up the running scan to attach to failed too: status 503)",
       1,
       1},
  };
  for (const auto& c : cases) {
    scriptedScans b;
    b.triggers.assign(c.triggers.begin(), c.triggers.end());
    b.overviews.assign(c.overviews.begin(), c.overviews.end());
    // The ref's contents do not matter to the scripted backend.
    auto got = StartOrAttach(base::Context(), b, api::ArtifactRef{"r", "", "a", "1"});
    EXPECT_EQ(b.trigger_calls, c.trigger_calls) << c.name;
    EXPECT_EQ(b.overview_calls, c.overview_calls) << c.name;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error)) << c.name;
      // Both the AttachError (through Unwrap) and the give-up error (through %w) must still expose
      // the trigger's 409.
      EXPECT_TRUE(errs::AsAPIError(got.error())) << c.name;  // the trigger's error stays reachable
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->ScanID, c.want_id) << c.name;
    EXPECT_EQ(got->Status, c.want_status) << c.name;
    EXPECT_EQ(got->Attached, c.want_attached) << c.name;
  }
}

TEST(StartOrAttach, OverviewFailureKeepsBothErrors) {
  scriptedScans b;
  b.triggers = {APIErr(409, "scanAlreadyRunning")};
  b.overviews = {APIErr(401)};
  auto got = StartOrAttach(base::Context(), b, {});
  ASSERT_FALSE(got.ok());
  // AttachError is found by its type; its Overview keeps the 401, while unwrapping the chain
  // reaches the trigger's 409.
  auto attach = base::As<AttachError>(got.error());
  ASSERT_TRUE(attach);
  EXPECT_EQ(errs::AsAPIError(attach->Overview())->Status, 401);
  EXPECT_EQ(errs::AsAPIError(got.error())->Status, 409);
}

// A fake clock: sleep advances it and records the pause.
struct fakeClock {
  // Any fixed start works; only the time added to it counts.
  base::Time t = base::Time::Date(2026, 1, 1);
  std::vector<base::Duration> pauses;
  Poller poller(base::Duration timeout, base::Duration interval) {
    return Poller{timeout, interval, [this] { return t; },
                  [this](const base::Context& ctx, base::Duration d) -> base::Error {
                    // A sleep on an ended context fails with the context's error and records no
                    // pause.
                    if (ctx.Done()) return ctx.Err();
                    pauses.push_back(d);
                    t = t.Add(d);
                    return {};
                  }};
  }
};

TEST(Until, PausesGrowByHalfUpTo15Seconds) {
  fakeClock clock;
  int calls = 0;
  base::Error err =
      clock.poller(std::chrono::minutes(10), seconds(2)).Until(base::Context(), "scan s", [&](const base::Context&) {
        return Check{"RUNNING", ++calls == 8, {}};
      });
  EXPECT_FALSE(err);
  // Eight checks, seven pauses: 2, 3, 4.5, 6.75 and 10.125 s, then 15.1875 s is capped to 15 s,
  // which stays.
  EXPECT_THAT(clock.pauses, ElementsAre(seconds(2), seconds(3), milliseconds(4500), milliseconds(6750),
                                        milliseconds(10125), seconds(15), seconds(15)));
}

TEST(Until, TimeoutNamesTheLastStatusAndShortensTheLastPause) {
  struct Case {
    base::Duration timeout;
    bool ever_succeeds;
    std::vector<base::Duration> pauses;
    std::string want;
  };
  // First case, with checks always RUNNING: pause 2 s (t=2), 3 s (t=5), then only 1 s is left so
  // the 4.5 s pause is cut to 1 s; at t=6 no time remains and the timeout names RUNNING. Second
  // case: every check fails with a transient 503, no status is recorded so the message says
  // unknown, and the first pause is cut from 2 s to the 1 s timeout.
  const Case cases[] = {
      {seconds(6),
       true,
       {seconds(2), seconds(3), seconds(1)},
       "timed out after 6s waiting for scan s to finish (last status: RUNNING); the scan keeps running on the "
       "server. Follow it with 'tav scan show', or wait longer with --timeout"},
      {seconds(1), false, {seconds(1)}, "timed out after 1s waiting for scan s to finish (last status: unknown)"},
  };
  for (const auto& c : cases) {
    fakeClock clock;
    base::Error err = clock.poller(c.timeout, seconds(2)).Until(base::Context(), "scan s", [&](const base::Context&) {
      if (!c.ever_succeeds) return Check{"", false, APIErr(503)};
      return Check{"RUNNING", false, {}};
    });
    ASSERT_TRUE(err);
    auto timeout = base::As<WaitTimeoutError>(err);
    ASSERT_TRUE(timeout) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_EQ(clock.pauses, c.pauses);
    EXPECT_EQ(errs::ExitCode(err), 1);
  }
}

TEST(Until, ErrorsInARow) {
  struct Case {
    std::string name;
    std::vector<base::Error> errors;  // one per check; none means the check is done
    int want_calls;
    int want_status;  // of the returned error; 0 for success
  };
  // The count is of failed checks in a row: a third transient failure ends the wait with that
  // error, a success between failures starts the count over, and a 404 or an authentication error
  // ends it on the first check.
  const std::vector<Case> cases = {
      {"two 503 then done", {APIErr(503), APIErr(503), {}}, 3, 0},
      {"three 503", {APIErr(503), APIErr(503), APIErr(503)}, 3, 503},
      {"a 404 at once", {APIErr(404)}, 1, 404},
      {"429 is transient", {APIErr(429), {}}, 2, 0},
      {"401 is not", {errs::AsAuth(APIErr(401))}, 1, 401},
      {"a success resets the count", {APIErr(502), APIErr(502), base::Error(), APIErr(502), APIErr(502), {}}, 6, 0},
  };
  for (const auto& c : cases) {
    fakeClock clock;
    int calls = 0;
    base::Error err = clock.poller(std::chrono::hours(1), seconds(2))
                          .Until(base::Context(), "scan s", [&](const base::Context&) -> Check {
                            // Each call takes the next scripted error; an empty one means a
                            // successful check, which is done only when it is the last entry.
                            const base::Error& e = c.errors[calls++];
                            if (e) return Check{"", false, e};
                            bool last = calls == static_cast<int>(c.errors.size());
                            return Check{"RUNNING", last, {}};
                          });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_status == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(errs::AsAPIError(err)->Status, c.want_status) << c.name;
    }
  }
}

TEST(Until, TransientErrors) {
  // Cancellation, a wrapped deadline and a host that stayed silent are never retried, while a
  // plain network error is; a 409 is an API error outside 429 and 5xx.
  EXPECT_FALSE(isTransient(base::ErrCanceled));
  EXPECT_FALSE(isTransient(base::Errorf("GET x: %w", base::ErrDeadlineExceeded)));
  EXPECT_FALSE(isTransient(errs::Usagef("bad")));
  EXPECT_TRUE(isTransient(base::Error::New("connection refused")));
  EXPECT_FALSE(isTransient(
      base::Errorf("GET x: %w", httpx::NewNetError(httpx::NetErrorKind::kSilence, "h did not answer within 2m0s"))));
  EXPECT_TRUE(isTransient(APIErr(500)));
  EXPECT_FALSE(isTransient(APIErr(409)));
}

TEST(Until, CancellationEndsAPauseAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Poller poller = NewPoller(std::chrono::hours(1), std::chrono::hours(1));
  auto start = std::chrono::steady_clock::now();
  // The check cancels the caller's context; the one-hour pause that follows must end at once, and
  // the result is the cancellation, not a timeout, because the caller's context is the one that
  // ended.
  base::Error err = poller.Until(ctx, "scan s", [&](const base::Context&) {
    cancel();
    return Check{"RUNNING", false, {}};
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_FALSE(base::IsKind<WaitTimeoutError>(err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST(Until, TheDeadlineCutsARunningCheck) {
  // The 50 ms limit runs out while the check is blocked; the check's error then comes from the
  // limited context, which Until reports as a timeout.
  Poller poller = NewPoller(milliseconds(50), seconds(1));
  base::Error err = poller.Until(base::Context(), "scan s", [&](const base::Context& c) {
    base::Error slept = c.Sleep(std::chrono::hours(1));  // a request that would hang
    return Check{"", false, slept};
  });
  EXPECT_TRUE(base::IsKind<WaitTimeoutError>(err)) << err.Message();
}

}  // namespace
}  // namespace tav::scanflow
