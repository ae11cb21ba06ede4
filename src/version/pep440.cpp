// PEP 440 versions: parsing the forms pip accepts and ordering them.
#include "version/pep440.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "version/decimal.h"

namespace tav::version {
namespace {

// A decimal number that fits a signed 64-bit integer.
std::optional<int64_t> Number(std::string_view digits) { return internal::Decimal<int64_t>(digits); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two decimal numbers of any length compared as numbers.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <class T>
int Cmp(const T& a, const T& b) {
  // Uses only <, so it serves int64, size_t and strings alike.
  return a < b ? -1 : b < a ? 1 : 0;
}

// Where the pre-release part puts a version: its kind, below every
// pre-release for a development release of a final version, else above.
int PreKey(const Pep440& v) {
  // pre is 1, 2 or 3 for alpha, beta or release candidate. A dev release with neither pre nor post
  // gets -1, below every alpha, so 1.0.dev0 < 1.0a1. Any other version without pre gets 4, above
  // rc, so 1.0.post0.dev0 ranks above 1.0rc2.
  if (v.pre != 0) return v.pre;
  if (!v.post && v.dev) return -1;
  return 4;
}

}  // namespace

std::optional<Pep440> ParsePep440(std::string_view text) {
  // Allocated once and kept. The ten groups capture epoch, release, pre kind, pre number, the bare
  // "-N" post form, post keyword, post number, dev, dev number and local label; (?i) accepts any
  // case.
  static const RE2& re =
      *new RE2(R"((?i)^v?(?:(\d+)!)?(\d+(?:\.\d+)*)(?:[-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?(\d+)?)?)"
               R"((?:(?:-(\d+))|(?:[-_.]?(post|rev|r)[-_.]?(\d+)?))?(?:[-_.]?(dev)[-_.]?(\d+)?)?)"
               R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?$)");
  std::string g[10];
  // Trimmed before matching, since " 1.0 " must parse.
  std::string_view t = base::TrimSpace(text);
  if (!RE2::FullMatch(t, re, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7], &g[8], &g[9])) {
    return std::nullopt;
  }
  Pep440 v;
  if (!g[0].empty()) {
    // Number fails past INT64_MAX, so such texts are refused rather than wrapped.
    auto e = Number(g[0]);
    if (!e) return std::nullopt;
    v.epoch = *e;
  }
  for (const std::string& part : base::Split(g[1], ".")) {
    auto n = Number(part);
    if (!n) return std::nullopt;
    v.release.push_back(*n);
  }
  while (v.release.size() > 1 && v.release.back() == 0) v.release.pop_back();
  if (!g[2].empty()) {
    std::string pre = base::ToLower(g[2]);
    // The other spellings the pattern allows (c, rc, pre, preview) all map to release candidate,
    // 3.
    v.pre = (pre == "a" || pre == "alpha") ? 1 : (pre == "b" || pre == "beta") ? 2 : 3;
    if (!g[3].empty()) {
      auto n = Number(g[3]);
      if (!n) return std::nullopt;
      v.preNum = *n;
    }
  }
  // g4 is the bare "-N" post form, so "1.0-1" gives post 1.
  if (!g[4].empty()) {
    auto n = Number(g[4]);
    if (!n) return std::nullopt;
    v.post = *n;
  } else if (!g[5].empty()) {
    // A post keyword without a number means post 0, so "1.0post" equals "1.0.post0".
    v.post = 0;
    if (!g[6].empty()) {
      auto n = Number(g[6]);
      if (!n) return std::nullopt;
      v.post = *n;
    }
  }
  if (!g[7].empty()) {
    // Likewise "1.0dev" means dev 0.
    v.dev = 0;
    if (!g[8].empty()) {
      auto n = Number(g[8]);
      if (!n) return std::nullopt;
      v.dev = *n;
    }
  }
  if (!g[9].empty()) {
    std::string local = base::ToLower(g[9]);
    std::size_t i = 0;
    // Splits on any of ". - _"; the pattern allows no empty segment between separators.
    while (i <= local.size()) {
      std::size_t j = local.find_first_of(".-_", i);
      if (j == std::string::npos) j = local.size();
      v.local.push_back(local.substr(i, j - i));
      i = j + 1;
    }
  }
  return v;
}

int ComparePep440Local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c = 0;
    if (an && bn) {
      c = CompareDigits(a[i], b[i]);
    } else if (an != bn) {
      // In local labels numeric segments rank above word segments, so "1" > "z".
      c = an ? 1 : -1;
    } else {
      c = Cmp(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  // When all shared segments are equal, the longer label is greater: "a" < "a.0", and an absent
  // label is lowest.
  return Cmp(a.size(), b.size());
}

int Pep440::Compare(const Pep440& o) const {
  if (int c = Cmp(epoch, o.epoch)) return c;
  // The shorter release is padded with zeros, so 1.0 equals 1.
  for (std::size_t i = 0; i < release.size() || i < o.release.size(); ++i) {
    int64_t x = i < release.size() ? release[i] : 0;
    int64_t y = i < o.release.size() ? o.release[i] : 0;
    if (int c = Cmp(x, y)) return c;
  }
  if (int c = Cmp(PreKey(*this), PreKey(o))) return c;
  // preNum counts only with a pre kind; equal PreKeys mean both have the same kind or both have
  // none.
  if (int c = Cmp(pre ? preNum : 0, o.pre ? o.preNum : 0)) return c;
  // Any post release ranks above the same version without one.
  if (post.has_value() != o.post.has_value()) return post ? 1 : -1;
  if (post) {
    if (int c = Cmp(*post, *o.post)) return c;
  }
  // A dev release ranks below the same version without dev, so 1.0a2.dev0 < 1.0a2.
  if (dev.has_value() != o.dev.has_value()) return dev ? -1 : 1;
  if (dev) {
    if (int c = Cmp(*dev, *o.dev)) return c;
  }
  // Local labels compare last, so 1.0+abc ranks above 1.0 but below 1.0.post0.dev0.
  return ComparePep440Local(local, o.local);
}

}  // namespace tav::version
