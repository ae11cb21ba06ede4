/*
 * Decides which tag a YAML reader would give a plain scalar, and how to write text so it reads
 * back unchanged. A forward-only Scan cursor backs the pattern tests. PlainTag tries IsNullWord,
 * BoolWord, IsIntText, IsFloatText and IsTimestampText in that order and takes the first match.
 * NeedsQuotes combines that result with PlainSyntaxOK behind a fast PlainWord check.
 * AppendDoubleQuoted writes text that needs quotes, and ParseTimestamp reuses ScanDate to build a
 * UTC Time.
 */
#include "base/yamlscalar.h"

#include <cstring>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tav::base::yaml {

namespace {

// A small cursor over the text; every scan moves forward only.
struct Scan {
  std::string_view s;
  // Next unread byte. Methods only move it forward or restore a saved position, and it never
  // passes s.size().
  std::size_t i = 0;

  bool End() const { return i == s.size(); }
  // Past the end Peek yields NUL, so lookahead tests need no bounds checks of their own. Take and
  // Digits_ also test End, so Take('\0') at the end still fails.
  char Peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || End()) return false;
    ++i;
    return true;
  }
  bool TakeSign() { return Take('+') || Take('-'); }
  // One or more characters of the set; how many were taken.
  template <class Pred>
  std::size_t Run(Pred ok) {
    std::size_t start = i;
    while (!End() && ok(s[i])) ++i;
    return i - start;
  }
  // [0-9][0-9_]*
  bool Digits_() {
    if (!IsDigit(Peek()) || End()) return false;
    Run([](char c) { return IsDigit(c) || c == '_'; });
    return true;
  }
  // (:[0-5]?[0-9])+
  bool Sexagesimal() {
    std::size_t groups = 0;
    while (Peek() == ':' && !End()) {
      std::size_t save = i;
      ++i;
      // Two digits need both bytes present. A first digit above 5 rejects the group, so "1:60"
      // leaves the cursor before ':' with no group taken, while "1:7" takes one digit.
      if (IsDigit(Peek()) && IsDigit(Peek(1)) && i + 1 < s.size()) {
        if (Peek() > '5') {
          i = save;
          break;
        }
        i += 2;
      } else if (IsDigit(Peek()) && !End()) {
        ++i;
      } else {
        i = save;
        break;
      }
      ++groups;
    }
    return groups > 0;
  }
  // [eE][-+]?[0-9]+
  bool Exponent(bool sign_required = false) {
    if (Peek() != 'e' && Peek() != 'E') return false;
    std::size_t save = i;
    ++i;
    bool signed_ = TakeSign();
    // A bare "e", or a missing required sign, puts the cursor back on the 'e'. So "1e" leaves the
    // e unread and the caller sees text left over.
    if ((sign_required && !signed_) || Run(IsDigit) == 0) {
      i = save;
      return false;
    }
    return true;
  }
  // A number of at most max digits (at least one).
  std::optional<int> Number(std::size_t max) {
    int v = 0;
    std::size_t n = 0;
    while (n < max && !End() && IsDigit(s[i])) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// The date of a timestamp: [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.
bool ScanDate(Scan& sc, int& year, int& month, int& day) {
  std::size_t start = sc.i;
  auto y = sc.Number(4);
  // Number stops after four digits, so the length test refuses a shorter year. "20245-1-1" fails
  // on Take because '5' follows the fourth digit.
  if (!y || sc.i - start != 4 || !sc.Take('-')) return false;
  auto m = sc.Number(2);
  if (!m || !sc.Take('-')) return false;
  auto d = sc.Number(2);
  if (!d) return false;
  year = *y;
  month = *m;
  day = *d;
  return true;
}

}  // namespace

bool IsNullWord(std::string_view s) { return OneOf(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> BoolWord(std::string_view s) {
  if (OneOf(s, {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (OneOf(s, {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

bool IsIntText(std::string_view s) {
  Scan sc{s};
  sc.TakeSign();
  std::size_t body = sc.i;
  // 0b..., 0o..., 0x...
  if (sc.Peek() == '0' && sc.i + 1 < s.size()) {
    char k = sc.Peek(1);
    auto rest = [&](auto ok) {
      Scan t = sc;
      t.i += 2;
      return t.Run(ok) > 0 && t.End();
    };
    if (k == 'b' && rest([](char c) { return c == '0' || c == '1' || c == '_'; })) return true;
    if (k == 'o' && rest([](char c) { return (c >= '0' && c <= '7') || c == '_'; })) return true;
    if (k == 'x' && rest([](char c) { return IsHexDigit(c) || c == '_'; })) return true;
  }
  // [0-9][0-9_]*, which also covers the octal 0[0-7_]+.
  if (!sc.Digits_()) return false;
  if (sc.End()) return true;
  // [1-9][0-9_]*(:[0-5]?[0-9])+
  if (s[body] == '0') return false;
  return sc.Sexagesimal() && sc.End();
}

bool IsFloatText(std::string_view s) {
  Scan sc{s};
  // A signed NaN word is not a float. "-.nan" falls through and is refused, because '.' followed
  // by no digits leaves 'n' unread.
  bool signed_ = sc.TakeSign();
  std::string_view rest = s.substr(sc.i);
  if (OneOf(rest, {".inf", ".Inf", ".INF"})) return true;
  if (!signed_ && OneOf(rest, {".nan", ".NaN", ".NAN"})) return true;
  bool lead = sc.Digits_();  // ([0-9][0-9_]*)?
  if (sc.Take('.')) {
    // [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?
    sc.Run([](char c) { return IsDigit(c) || c == '_'; });
    sc.Exponent();
    return sc.End();
  }
  if (!lead) return false;
  if (sc.Exponent()) return sc.End();  // [-+]?[0-9][0-9_]*[eE][-+]?[0-9]+
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (!sc.Sexagesimal() || !sc.Take('.')) return false;
  sc.Run([](char c) { return IsDigit(c) || c == '_'; });
  return sc.End();
}

bool IsTimestampText(std::string_view s) {
  Scan sc{s};
  int y, m, d;
  if (!ScanDate(sc, y, m, d)) return false;
  if (sc.End()) return true;
  char sep = sc.Peek();
  // Unlike ParseTimestamp, a tab also separates and the rest is not parsed, so "2024-1-2 x" still
  // counts as a timestamp.
  if (sep != 'T' && sep != 't' && sep != ' ' && sep != '\t') return false;
  // The rest of the line, whatever it holds.
  return s.find_first_of("\r\n", sc.i) == std::string_view::npos;
}

std::string_view PlainTag(std::string_view s) {
  if (IsNullWord(s)) return "!!null";
  if (BoolWord(s)) return "!!bool";
  if (IsIntText(s)) return "!!int";
  if (IsFloatText(s)) return "!!float";
  if (IsTimestampText(s)) return "!!timestamp";
  return "!!str";
}

// The merge key "<<" and the value key "=" get !!str from these tests but still change meaning
// when written plain.
bool ResolvesToNonString(std::string_view s) { return PlainTag(s) != "!!str" || s == "<<" || s == "="; }

bool MustEscape(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool PlainSyntaxOK(std::string_view s) {
  if (s.empty()) return false;
  // A NUL first byte matches strchr's own terminator, so it is refused here as well.
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s[0])) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // A leading "..." reads as a document end marker, while "a..." stays plain.
  if (s.substr(0, 3) == "...") return false;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
      if (c == ' ' && i + 1 < s.size() && s[i + 1] == '#') return false;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) return false;
    if (MustEscape(d.rune)) return false;
    i += d.size;
  }
  return true;
}

namespace {

// A quick "stays plain" for most keys and many texts, before the full rule: a
// text that starts with a letter and holds only letters, digits, blanks and
// "-_./:,()@+" (no ": ", " #", nor a blank or ":" at its end) reads back as
// itself unless it is a word YAML reads as null or a boolean. Numbers,
// times, indicators and the merge and value keys all start otherwise.
bool PlainWord(std::string_view s) {
  // Because the last byte is neither ' ' nor ':', the s[i + 1] reads below always land inside s.
  if (s.empty() || !IsLetter(s[0]) || s.back() == ' ' || s.back() == ':') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '/':
      case ',':
      case '(':
      case ')':
      case '@':
      case '+': continue;
      case ' ':
        if (s[i + 1] == '#') return false;
        continue;
      case ':':
        if (s[i + 1] == ' ') return false;
        continue;
      default: return false;
    }
  }
  // Every null and boolean word has at most five letters, so longer words skip the lookup. "nulls"
  // reaches it and stays plain.
  return s.size() > 5 || !(IsNullWord(s) || BoolWord(s));
}

}  // namespace

// A yes from PlainWord skips the full rule. Otherwise quotes are needed when the syntax forbids
// plain text or the text would take another tag.
bool NeedsQuotes(std::string_view s) { return !PlainWord(s) && (!PlainSyntaxOK(s) || ResolvesToNonString(s)); }

namespace {

void AppendHexEscape(std::string& out, char prefix, char32_t r, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

}  // namespace

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        default:
          if (MustEscape(c)) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      // A bad byte is written as the three-byte encoding of U+FFFD, not as an escape.
      utf8::AppendRune(out, utf8::kRuneError);
    } else if (MustEscape(d.rune)) {
      // Every character MustEscape lists is at most U+FFFF, so four hex digits always suffice.
      if (d.rune <= 0xFF) {
        AppendHexEscape(out, 'x', d.rune, 2);
      } else {
        AppendHexEscape(out, 'u', d.rune, 4);
      }
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::optional<Time> ParseTimestamp(std::string_view s) {
  Scan sc{s};
  int year, month, day;
  if (!ScanDate(sc, year, month, day)) return std::nullopt;
  int hour = 0, minute = 0, second = 0, nsec = 0;
  int offset_minutes = 0;
  if (!sc.End()) {
    // Unlike IsTimestampText, a tab is not accepted here, and hour, minute and second are all
    // required.
    if (!sc.Take('T') && !sc.Take('t') && !sc.Take(' ')) return std::nullopt;
    auto h = sc.Number(2);
    if (!h || !sc.Take(':')) return std::nullopt;
    auto mi = sc.Number(2);
    if (!mi || !sc.Take(':')) return std::nullopt;
    auto se = sc.Number(2);
    if (!se) return std::nullopt;
    hour = *h;
    minute = *mi;
    second = *se;
    if (sc.Take('.')) {
      // Only the first nine digits count; the rest are read and dropped.
      int digits = 0;
      // For "11.5", nsec is 5 after one digit, and eight multiplications by 10 make it 500000000.
      // Digits past the ninth are consumed and ignored.
      while (!sc.End() && IsDigit(sc.Peek())) {
        if (digits < 9) {
          nsec = nsec * 10 + (sc.Peek() - '0');
          ++digits;
        }
        ++sc.i;
      }
      for (; digits < 9; ++digits) nsec *= 10;
    }
    sc.Run([](char c) { return c == ' ' || c == '\t'; });
    if (sc.Take('Z') || sc.Take('z')) {
      // UTC
    } else if (sc.Peek() == '+' || sc.Peek() == '-') {
      int sign = sc.Peek() == '-' ? -1 : 1;
      ++sc.i;
      int oh = 0, om = 0;
      std::size_t start = sc.i;
      std::size_t n = sc.Run(IsDigit);
      std::string_view digits = s.substr(start, n);
      if (n == 0) return std::nullopt;
      if (sc.Take(':')) {
        // [0-9]{1,2}:[0-9]{2}
        std::size_t mstart = sc.i;
        // The colon form takes one or two hour digits and exactly two minute digits, so "+05:3" is
        // refused.
        if (n > 2 || sc.Run(IsDigit) != 2) return std::nullopt;
        oh = std::stoi(std::string(digits));
        om = std::stoi(std::string(s.substr(mstart, 2)));
      } else if (n <= 2) {
        oh = std::stoi(std::string(digits));
      } else if (n <= 4) {
        oh = std::stoi(std::string(digits.substr(0, n - 2)));
        om = std::stoi(std::string(digits.substr(n - 2)));
      } else {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // A minus zone lies behind UTC. "-0230" gives -150 minutes, and subtracting that moves
      // 07:09:11 to 09:39:11.
      offset_minutes = sign * (oh * 60 + om);
    }
    if (!sc.End()) return std::nullopt;
  }
  // Ranges are checked only after the whole scan. A second of 60 passes, and the day is bounded
  // only to 1 to 31.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  Time t = Time::Date(year, month, day, hour, minute, second, nsec);
  // Local time minus its offset is UTC.
  if (offset_minutes != 0) {
    t = t.Add(-std::chrono::duration_cast<Duration>(std::chrono::minutes(offset_minutes)));
  }
  return t;
}

}  // namespace tav::base::yaml
