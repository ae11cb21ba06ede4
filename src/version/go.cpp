/*
 * Parses Go module versions with an RE2 pattern into their three decimal strings and pre-release,
 * and flags pseudo-versions by the timestamp-and-hash shape at the end of the pre-release. Two
 * parsed versions are ordered by major, minor and patch as decimal strings of any length. A
 * release then ranks above any pre-release, and pre-releases are compared identifier by
 * identifier.
 */
#include "version/go.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace tav::version {
namespace {

const RE2& versionPattern() {
  // Allocated once and never freed, so the pattern stays usable during static destruction. It
  // captures the three numbers and the pre-release; build metadata is matched but not captured.
  static const RE2& re = *new RE2(
      R"(v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?)");
  return re;
}

const RE2& pseudoPattern() {
  // Requires a 14-digit run and at least 12 lowercase hex digits at the very end of the
  // pre-release, starting at its beginning or after a dot or hyphen.
  static const RE2& re = *new RE2(R"((?:^|[.-])[0-9]{14}-[0-9a-f]{12,}$)");
  return re;
}

}  // namespace

bool IsGoVersion(const std::string& text) { return RE2::FullMatch(text, versionPattern()); }

std::pair<GoVersion, bool> ParseGoVersion(const std::string& text) {
  GoVersion v;
  if (!RE2::FullMatch(text, versionPattern(), &v.major, &v.minor, &v.patch, &v.pre)) return {GoVersion{}, false};
  // Only a non-empty pre-release ending in that shape sets pseudo, so v1.2.4-rc.1 stays a plain
  // pre-release.
  v.pseudo = !v.pre.empty() && RE2::PartialMatch(v.pre, pseudoPattern());
  return {v, true};
}

int CompareGoNumbers(const std::string& a, const std::string& b) {
  std::string_view x = a, y = b;
  while (!x.empty() && x.front() == '0') x.remove_prefix(1);
  while (!y.empty() && y.front() == '0') y.remove_prefix(1);
  // Once zeros are stripped the longer string is the larger number, so "10" beats "9" without
  // conversion or overflow; equal lengths compare bytewise.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareGoIdent(const std::string& a, const std::string& b) {
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) return CompareGoNumbers(a, b);
  // A numeric identifier ranks below a word, and an empty identifier counts as a word.
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareGoVersions(const GoVersion& a, const GoVersion& b) {
  if (int c = CompareGoNumbers(a.major, b.major)) return c;
  if (int c = CompareGoNumbers(a.minor, b.minor)) return c;
  if (int c = CompareGoNumbers(a.patch, b.patch)) return c;
  // Identical pre-release texts, including both empty, are equal; otherwise a release ranks above
  // a pre-release with the same numbers.
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  std::vector<std::string> x = base::Split(a.pre, "."), y = base::Split(b.pre, ".");
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (int c = CompareGoIdent(x[i], y[i])) return c;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace tav::version
