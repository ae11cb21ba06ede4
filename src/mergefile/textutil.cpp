#include "mergefile/textutil.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace tav::mergefile::internal {

namespace {

// The C.UTF-8 character classes, loaded once and never freed.
locale_t UTF8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  wint_t up = towupper_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(towlower_l(up, loc));
}

}  // namespace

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
