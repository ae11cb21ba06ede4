// The retry layer's settings and its pure helpers.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace tav::httpx {

// Zero or negative durations and a zero count take their defaults when the
// client is built (WithDefaults).
struct RetryPolicy {
  int MaxRetries = 0;                // 3 when 0; negative turns retrying off
  base::Duration BaseDelay{0};       // 500ms
  base::Duration MaxDelay{0};        // 8s
  base::Duration MaxRetryAfter{0};   // 60s
  bool KeepTooManyRequests = false;  // a 429 is returned at once
  // Waits d or until ctx ends and gives ctx's error then (none when the time
  // ran out first); d <= 0 gives ctx's current error at once.
  std::function<base::Error(const base::Context&, base::Duration)> Sleep;
  std::function<base::Time()> Now;  // for HTTP-date Retry-After values
  std::function<double()> Jitter;   // a factor in [0.5, 1)
};

RetryPolicy WithDefaults(RetryPolicy policy);

// GET and HEAD only.
bool Idempotent(std::string_view method);
// 429, 502, 503 and 504 only.
bool TransientStatus(int status);
// The delay before retry n+1 (n retries made before it): base doubled n
// times, stopping once it reaches max, and capped at max. The one schedule
// of the program's retries; each caller keeps its own numbers. The download
// fetcher waits it exactly (0.5 s doubling to at most 4 s); the client's
// retry layer scales it by its jitter (Backoff of a policy: 0.5 s up to 8 s).
base::Duration Backoff(base::Duration base, base::Duration max, int n);
// Backoff of BaseDelay and MaxDelay, times Jitter(). The policy must have
// its defaults.
base::Duration Backoff(const RetryPolicy& policy, int n);
// A Retry-After value as a wait: seconds (0 or more) or an HTTP date (minus
// now, 0 when past). Huge values are clamped, never overflow. Not usable:
// nullopt.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, const base::Time& now);
// The three date forms HTTP allows: IMF-fixdate, RFC 850, asctime.
std::optional<base::Time> ParseHTTPDate(std::string_view value);

}  // namespace tav::httpx
