/*
 * Reads and checks the values of the token commands' flags, turning every refusal into a usage
 * error. parseExpiry takes one of two paths. A trailing 'd' means a signed decimal day count, read
 * digit by digit with an overflow guard; any other text goes to base::ParseDuration. Either result
 * must then be positive and at most 365 days. patScopeList normalises the scope list, repoArg
 * requires a repository name that is a single route segment, and tokenName trims the name and
 * bounds it in code points.
 */
#include "cmd/tokencmd/flags.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "api/segments.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmdutil/args.h"
#include "errs/errs.h"

namespace tav::tokencmd {

namespace {

// 365 days of 24 hours, that is 8760h; 8760h itself is accepted and 8761h is not.
constexpr auto kMaxLifetime = std::chrono::hours(24 * 365);
// More days than a Duration can hold.
constexpr int64_t kMaxDays = INT64_MAX / (int64_t{24} * 3600 * 1000000000);

base::Error notPositive(const std::string& text) {
  return errs::Usagef("--expires-in %q is not a positive duration; use for example 30d or 720h", text);
}

base::Error tooLong(const std::string& text) {
  return errs::Usagef("--expires-in %q is more than 365 days; a token lives at most 365 days", text);
}

}  // namespace

base::Result<base::Duration> parseExpiry(const std::string& text) {
  base::Duration d{0};
  // Only a lowercase 'd' at the very end takes this path. "1.5d" and " 5d" come here and fail the
  // digit check.
  if (!text.empty() && text.back() == 'd') {
    std::string_view count(text.data(), text.size() - 1);
    bool negative = false;
    // At most one sign is taken off; a second sign, as in "+-5d", is not a digit and is refused.
    if (!count.empty() && (count[0] == '+' || count[0] == '-')) {
      negative = count[0] == '-';
      count.remove_prefix(1);
    }
    // The count is refused when it is empty (as in "d" or "-d") or holds anything but ASCII
    // digits.
    if (count.empty() || !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return notPositive(text);
    }
    // Overflowing counts are too long when positive, not positive when negative.
    int64_t days = 0;
    bool overflow = false;
    for (char c : count) {
      // Checks that days*10 + digit would not exceed kMaxDays without computing it. For example,
      // with days 10675 and digit 2, (106751-2)/10 is 10674, so 106752 trips the guard.
      if (days > (kMaxDays - (c - '0')) / 10) {
        overflow = true;
        break;
      }
      days = days * 10 + (c - '0');
    }
    // A positive count that overflows is reported as too long, and a negative one as not positive,
    // so -99999999999999999999d gives the not-positive message.
    if (overflow) return negative ? notPositive(text) : tooLong(text);
    // days is at most kMaxDays here, so the multiplication fits in a Duration. Negative counts
    // give a negative value that the check below refuses.
    d = std::chrono::hours(24) * (negative ? -days : days);
  } else {
    auto parsed = base::ParseDuration(text);
    // A failed parse is reported with the not-positive message; "30x" is refused this way.
    if (!parsed.ok()) return notPositive(text);
    d = *parsed;
  }
  // Zero and negative durations are refused on both paths, for example "0d", "0s", "-5d" and
  // "-1h".
  if (d <= base::Duration::zero()) return notPositive(text);
  // "366d" and "8761h" are above 8760h; "365d" and "8760h" are equal to it and pass.
  if (d > kMaxLifetime) return tooLong(text);
  return d;
}

base::Result<std::vector<std::string>> patScopeList(const std::vector<std::string>& values) {
  // With no --scope at all the token gets repo:read alone.
  if (values.empty()) return std::vector<std::string>{"repo:read"};
  // scan:read is still accepted, although the refusal messages do not offer it.
  static const std::vector<std::string> kKept = {"repo:read", "repo:write", "repo:manage", "scan:read"};
  std::vector<std::string> scopes;
  for (const auto& raw : values) {
    std::string v(base::TrimSpace(raw));
    // profile:read is dropped silently; a list that held only profile:read ends at the empty-list
    // refusal below.
    if (v == "profile:read") continue;
    // The match is exact after trimming, so "REPO:READ" is an unknown scope.
    if (std::find(kKept.begin(), kKept.end(), v) == kKept.end()) {
      return errs::Usagef("unknown scope %q; use repo:read, repo:write or repo:manage", v);
    }
    // Duplicates are dropped and the first one kept, so the input order survives.
    if (std::find(scopes.begin(), scopes.end(), v) == scopes.end()) scopes.push_back(v);
  }
  if (scopes.empty()) return errs::Usagef("--scope needs at least one of repo:read, repo:write, repo:manage");
  return scopes;
}

base::Error repoArg(const std::string& repo) {
  // The name-only check runs first, so a value with a slash gets its specific message before the
  // generic segment check.
  if (base::Error err = cmdutil::RepoNameOnly(repo)) return err;
  return api::CheckSegment(repo);
}

base::Result<std::string> tokenName(const std::string& name) {
  std::string trimmed(base::TrimSpace(name));
  // Validity is checked on the trimmed text before its length is counted.
  if (!base::utf8::Valid(trimmed)) return errs::Usagef("--name is not valid UTF-8 text");
  // RuneCount counts code points, so 80 two-byte characters (160 bytes) are accepted. A name that
  // is only whitespace trims to empty and is refused here.
  if (trimmed.empty() || base::utf8::RuneCount(trimmed) > 80) {
    return errs::Usagef("--name is required and must be 1 to 80 characters");
  }
  return trimmed;
}

}  // namespace tav::tokencmd
