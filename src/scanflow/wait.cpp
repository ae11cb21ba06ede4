/*
 * Implements the wait loop, the timeout error's text and the rule for which failed checks may be
 * retried. Until keeps a context limited to the timeout, passes it to every check and sleep, and
 * also keeps its own deadline read from the injected clock; either one ending yields a
 * WaitTimeoutError. Between checks the pause grows by half each round up to a cap.
 */
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "errs/errs.h"
#include "httpx/errors.h"
#include "scanflow/scanflow.h"

namespace tav::scanflow {

namespace {

constexpr base::Duration kMaxPause = std::chrono::seconds(15);
constexpr int kMaxErrorsInARow = 3;

}  // namespace

std::string WaitTimeoutError::Message() const {
  return base::Sprintf(
      "timed out after %s waiting for %s to finish (last status: %s); the scan keeps running on the server. Follow "
      "it with 'tav scan show', or wait longer with --timeout",
      base::FormatDuration(Timeout), What, Last.empty() ? std::string("unknown") : Last);
}

base::Error sleepContext(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }

Poller NewPoller(base::Duration timeout, base::Duration interval) {
  return Poller{timeout, interval, [] { return base::Time::Now(); }, sleepContext};
}

bool isTransient(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  // A silent host already had its minutes; asking again would wait as long.
  if (httpx::IsSilence(err)) return false;
  // Decided by status before the usage and authentication checks, so an API error wrapped as one
  // of those is judged by its status alone.
  if (auto api = errs::AsAPIError(err)) return api->Status == 429 || api->Status >= 500;
  if (base::IsKind<errs::UsageError>(err) || base::IsKind<errs::AuthError>(err)) return false;
  return true;
}

base::Error Poller::Until(const base::Context& ctx, const std::string& what,
                          const std::function<Check(const base::Context&)>& check) const {
  // Remaining time is measured on now(), so an injected clock controls the last pause and the
  // timeout, while limited cuts a running check or sleep in real time.
  const base::Time deadline = now().Add(timeout);
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  // Cancels limited on every return path, releasing its timer.
  struct canceller {
    base::CancelFunc fn;
    ~canceller() { fn(); }
  } guard{cancel};
  base::Duration pause = interval;
  api::ScanStatus last;
  int errors_in_a_row = 0;
  auto timedOut = [&] { return base::Error(std::make_shared<WaitTimeoutError>(what, last, timeout)); };
  for (;;) {
    Check got = check(limited);
    if (got.Err) {
      // Only limited ending while the caller's context is still live counts as a timeout; a
      // caller's cancellation passes through as its own error.
      if (!ctx.Done() && limited.Done()) return timedOut();
      if (++errors_in_a_row >= kMaxErrorsInARow || !isTransient(got.Err)) return got.Err;
    } else {
      if (got.Done) return {};
      last = got.Status;
      errors_in_a_row = 0;
    }
    base::Duration remaining = deadline.Sub(now());
    if (remaining <= base::Duration::zero()) return timedOut();
    // Cut to the time left, so the last pause ends on the deadline: with 1 s left and a 4.5 s
    // pause, it sleeps 1 s.
    if (base::Error err = sleep(limited, std::min(remaining, pause))) {
      if (!ctx.Done() && limited.Done()) return timedOut();
      return err;
    }
    // The product cut to whole nanoseconds, capped.
    double next = static_cast<double>(pause.count()) * 1.5;
    // From 10.125 s the product is 15.1875 s, so the pause becomes 15 s and stays there; the pause
    // grows after failed checks too.
    pause = next >= static_cast<double>(kMaxPause.count()) ? kMaxPause : base::Duration(static_cast<int64_t>(next));
  }
}

}  // namespace tav::scanflow
