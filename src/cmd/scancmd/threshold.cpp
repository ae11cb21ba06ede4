/*
 * Sorts scan findings into per-severity counts, reads the severity flags, and decides whether a
 * scan reaches the --fail-on threshold. Counts come from a server overview (countsOfOverview) or
 * from tallying findings (countFindings). checkThreshold then asks counts::reaching for the sum of
 * the levels whose rank is at least the threshold's, and returns the exit-5 error when that sum is
 * not zero. Negative server counts are clamped to zero, and the sum saturates instead of
 * overflowing.
 */
#include "cmd/scancmd/threshold.h"

#include <algorithm>

#include "api/repotypes.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::scancmd {

namespace {

// a + b without overflow: server numbers are clamped before arithmetic.
int64_t add(int64_t a, int64_t b) {
  // __builtin_add_overflow reports overflow and leaves the wrapped result in out; that wrapped
  // value is discarded on overflow.
  int64_t out = 0;
  // On overflow the result saturates in the direction of a, so INT64_MAX + INT64_MAX gives
  // INT64_MAX, as the test expects. reaching only adds non-negative numbers, so only the INT64_MAX
  // side is reached there.
  if (__builtin_add_overflow(a, b, &out)) return a > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

// Unknown is not in the levels table, so unknown findings never count at any threshold.
int64_t counts::reaching(const api::Severity& threshold) const {
  int rank = api::Rank(threshold);
  int64_t sum = 0;
  // Each count is clamped to zero before summing, so a server count of -4 criticals adds nothing.
  // The table lists the four known levels only.
  const std::pair<std::string_view, int64_t> levels[] = {{api::kSeverityCritical, std::max<int64_t>(Critical, 0)},
                                                         {api::kSeverityHigh, std::max<int64_t>(High, 0)},
                                                         {api::kSeverityMedium, std::max<int64_t>(Medium, 0)},
                                                         {api::kSeverityLow, std::max<int64_t>(Low, 0)}};
  for (const auto& [level, n] : levels) {
    // Rank grows with severity, so the threshold's own level and every level above it are
    // included. For example, MEDIUM with counts 1, 2, 3, 4 sums 1+2+3 = 6 and leaves out low.
    if (api::Rank(level) >= rank) sum = add(sum, n);
  }
  return sum;
}

// The server numbers are copied unchanged; clamping happens later in reaching. Unknown and Total
// are carried along but take no part in the threshold sum.
counts countsOfOverview(const api::ScanOverview& o) {
  return counts{o.CriticalCount, o.HighCount, o.MediumCount, o.LowCount, o.UnknownCount, o.TotalCount};
}

counts countFindings(const std::vector<api::Finding>& findings) {
  counts c;
  for (const auto& f : findings) {
    // Upper-casing lets "critical", "Medium" and "LOW" all match. Any other text, including an
    // empty one, falls to Unknown.
    std::string s = base::ToUpper(f.Severity);
    if (s == api::kSeverityCritical) {
      ++c.Critical;
    } else if (s == api::kSeverityHigh) {
      ++c.High;
    } else if (s == api::kSeverityMedium) {
      ++c.Medium;
    } else if (s == api::kSeverityLow) {
      ++c.Low;
    } else {
      ++c.Unknown;
    }
    // Total grows once per finding, so it always equals the sum of the five buckets.
    ++c.Total;
  }
  return c;
}

base::Result<api::Severity> parseThreshold(const std::string& text) {
  // The returned severity is the trimmed, upper-cased form, so " High " yields "HIGH". UNKNOWN is
  // refused here because unknown findings could never reach it.
  std::string s = base::ToUpper(base::TrimSpace(text));
  if (s == api::kSeverityLow || s == api::kSeverityMedium || s == api::kSeverityHigh || s == api::kSeverityCritical) {
    return s;
  }
  // The message quotes the text as the user typed it, before trimming and upper-casing.
  return errs::Usagef("--fail-on %q is not a severity; use one of critical, high, medium, low", text);
}

base::Error checkThreshold(const std::string& scan_id, const counts& c, const api::Severity& threshold) {
  int64_t sum = c.reaching(threshold);
  // A default-constructed Error means success, and the command exits 0 only when the sum is
  // exactly zero.
  if (sum == 0) return {};
  // The message shows the reaching sum together with all four clamp-free counts. For counts 1, 2,
  // 3, 4 at MEDIUM it says "found 6 ... (critical 1, high 2, medium 3, low 4)".
  return errs::ScanThresholdf(
      "scan %s found %d vulnerabilities at or above %s (critical %d, high %d, medium %d, low %d); the --fail-on "
      "threshold is reached",
      scan_id, sum, base::ToUpper(threshold), c.Critical, c.High, c.Medium, c.Low);
}

// Same reading as parseThreshold, but UNKNOWN is also accepted, since listing can filter on it.
base::Result<api::Severity> parseSeverity(const std::string& text) {
  std::string s = base::ToUpper(base::TrimSpace(text));
  if (s == api::kSeverityLow || s == api::kSeverityMedium || s == api::kSeverityHigh || s == api::kSeverityCritical ||
      s == api::kSeverityUnknown) {
    return s;
  }
  return errs::Usagef("--severity %q is not a severity; use one of critical, high, medium, low, unknown", text);
}

base::Result<api::RepoType> parseListType(const std::string& text) {
  // According to the tests, this accepts "golang" and a trimmed " Go " and yields "GOLANG", and it
  // refuses unknown formats with the list of accepted names.
  return api::ParseRepoType(text, /*ref_alias=*/false);
}

}  // namespace tav::scancmd
