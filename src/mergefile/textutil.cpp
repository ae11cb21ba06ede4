/*
 * Implements the drivers' Unicode helpers: white-space tests, splitting at white space, and case
 * folding. Each walks its input rune by rune with base::utf8::DecodeRune; a one-byte kRuneError is
 * an invalid byte, which is never white space and is kept as it is. Folding of non-ASCII runes
 * uses the C.UTF-8 locale, which is loaded on first use.
 */
#include "mergefile/textutil.h"

#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace tav::mergefile::internal {

namespace {

// The C.UTF-8 character classes, loaded once and never freed.
locale_t UTF8Locale() {
  // Static, so newlocale runs on the first call only; a failure leaves 0, which FoldRune checks.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t FoldRune(char32_t r) {
  // ASCII folds without the locale: 'Q' becomes 'q'.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  // Upper case first, then lower case, so both cases of a letter end on one rune.
  wint_t up = towupper_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(towlower_l(up, loc));
}

}  // namespace

bool IsUnicodeSpace(char32_t r) { return base::IsSpace(r); }

bool HasUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    if (!(d.rune == base::utf8::kRuneError && d.size == 1) && IsUnicodeSpace(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    bool space = !(d.rune == base::utf8::kRuneError && d.size == 1) && IsUnicodeSpace(d.rune);
    if (space) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      // A word keeps its original bytes, invalid ones included.
      cur.append(s.substr(0, d.size));
      in_word = true;
    }
    s.remove_prefix(d.size);
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string FoldUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      out += s[0];  // keep invalid bytes as they are
    } else {
      base::utf8::AppendRune(out, FoldRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) { return FoldUnicode(a) == FoldUnicode(b); }

}  // namespace tav::mergefile::internal
