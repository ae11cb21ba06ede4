/*
 * Holds two semantic-version orders. ParseSemver drops build metadata after the first '+' and cuts
 * the pre-release off at the first '-'. It needs exactly three core parts that ParseU64 accepts,
 * and Semver::Compare orders the fields, then the pre-release identifiers with numbers below
 * words. ValidRelease checks the release shape by scanning. CompareReleases compares dotted
 * identifiers through CompareIdent, where std::from_chars decides what is a number, so a digit run
 * too large for 64 bits compares as a word.
 */
#include "version/semver.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/strings.h"
#include "version/decimal.h"

namespace tav::version {
namespace {

std::optional<uint64_t> ParseU64(std::string_view s) { return internal::Decimal<uint64_t>(s); }

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Reads one run of decimal digits at s[i]; false when there is none.
bool Digits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && base::IsDigit(s[i])) ++i;
  return i > start;
}

int CompareIdent(std::string_view p, std::string_view q) {
  uint64_t a = 0, b = 0;
  auto pa = std::from_chars(p.data(), p.data() + p.size(), a);
  auto pb = std::from_chars(q.data(), q.data() + q.size(), b);
  // An identifier is a number only if from_chars consumed all of it without overflow. "12a" or a
  // run beyond 64 bits is a word, and a word sorts above every number.
  bool pn = !p.empty() && pa.ec == std::errc() && pa.ptr == p.data() + p.size();
  bool qn = !q.empty() && pb.ec == std::errc() && pb.ptr == q.data() + q.size();
  if (pn && qn) return a < b ? -1 : (a > b ? 1 : 0);
  if (pn) return -1;
  if (qn) return 1;
  int c = p.compare(q);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareDotted(std::string_view x, std::string_view y) {
  auto xs = base::Split(x, ".");
  auto ys = base::Split(y, ".");
  std::size_t n = std::min(xs.size(), ys.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareIdent(xs[i], ys[i])) return c;
  }
  // When all shared identifiers are equal, the shorter list is lower, so "alpha" < "alpha.1".
  if (xs.size() < ys.size()) return -1;
  if (xs.size() > ys.size()) return 1;
  return 0;
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  text = text.substr(0, text.find('+'));
  Semver v;
  // Only the first '-' splits, so later hyphens stay inside the pre-release identifiers.
  std::size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.Pre = base::Split(pre, ".");
  }
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.size() != 3) return std::nullopt;
  auto a = ParseU64(parts[0]), b = ParseU64(parts[1]), c = ParseU64(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.Major = *a, v.Minor = *b, v.Patch = *c;
  return v;
}

int CompareSemverIdent(std::string_view a, std::string_view b) {
  auto na = ParseU64(a), nb = ParseU64(b);
  if (na && nb) return Cmp(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  return Cmp(a, b);
}

int Semver::Compare(const Semver& o) const {
  if (int c = Cmp(Major, o.Major)) return c;
  if (int c = Cmp(Minor, o.Minor)) return c;
  if (int c = Cmp(Patch, o.Patch)) return c;
  // If either side lacks a pre-release, Cmp on the two empty() flags ranks the one without a
  // pre-release higher. For "1.0.0" against "1.0.0-rc", true > false gives 1; when both are empty
  // the result is 0.
  if (Pre.empty() || o.Pre.empty()) return Cmp(Pre.empty(), o.Pre.empty());
  for (std::size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = CompareSemverIdent(Pre[i], o.Pre[i])) return c;
  }
  return Cmp(Pre.size(), o.Pre.size());
}

bool ValidRelease(std::string_view v) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    if (!Digits(v, i)) return false;
  }
  if (i == v.size()) return true;
  // A '-' must start a non-empty pre-release. Any other character after the core, such as '+' or a
  // fourth '.', fails.
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i) {
    if (!base::IsAlnum(v[i]) && v[i] != '.' && v[i] != '-') return false;
  }
  return true;
}

int CompareReleases(std::string_view a, std::string_view b) {
  if (!ValidRelease(a) || !ValidRelease(b)) return 0;
  auto split = [](std::string_view v) {
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::string_view()};
    return std::pair{v.substr(0, dash), v.substr(dash + 1)};
  };
  auto [ac, ap] = split(a);
  auto [bc, bp] = split(b);
  // Core numbers also go through CompareIdent, so "01" equals "1" and "10" beats "9".
  if (int c = CompareDotted(ac, bc)) return c;
  if (ap.empty() && bp.empty()) return 0;
  if (ap.empty()) return 1;
  if (bp.empty()) return -1;
  return CompareDotted(ap, bp);
}

}  // namespace tav::version
