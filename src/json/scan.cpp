#include "json/scan.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"

namespace tav::json {
namespace {

// The value of the escape \uXXXX at s[at], or -1 when none stands there.
int32_t EscapeAt(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int d = base::HexDigit(s[i]);
    if (d < 0) return -1;
    r = r * 16 + d;
  }
  return r;
}

// Appends the character of an escape whose value is r; a high surrogate
// makes one with the low one of the escape after it (low: that escape's
// value, or -1), else each surrogate is U+FFFD. Answers whether low was
// taken.
bool AppendEscaped(std::string& out, int32_t r, int32_t low) {
  if (r < 0xD800 || r >= 0xE000) {
    base::utf8::AppendRune(out, static_cast<char32_t>(r));
    return false;
  }
  if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
    base::utf8::AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)));
    return true;
  }
  base::utf8::AppendRune(out, base::utf8::kRuneError);
  return false;
}

// The byte a one-letter escape (\" \\ \/ \b \f \n \r \t) stands for, or
// -1 when the letter after the backslash makes none (\u is read apart).
int EscapedByte(unsigned char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/': return e;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// A byte as Go's JSON scanner quotes it in its messages: 'x', '\n', '"'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  base::utf8::AppendRune(rune, c);
  std::string q = base::Sprintf("%q", rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

namespace {

bool IsWholeNumberText(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

bool IsTinyExponent(std::string_view raw) {
  return raw.find("e-") != std::string_view::npos || raw.find("E-") != std::string_view::npos;
}

}  // namespace

// --- the grammar ------------------------------------------------------------

bool Scanner::Fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  pos_ = s_.size();
  return false;
}

bool Scanner::End() { return Fail(base::Error::New("unexpected end of JSON input")); }

bool Scanner::Syntax(unsigned char c, std::string_view context) {
  return Fail(base::Error::New("invalid character " + QuoteChar(c) + " " + std::string(context)));
}

// Peek where no value starts: the error, or the one already kept.
bool Scanner::NoValue() {
  if (err_) return false;
  if (pos_ >= s_.size()) return End();
  return Syntax(s_[pos_], "looking for beginning of value");
}

// Opens a container at the cursor.
bool Scanner::Open(char open) {
  if (depth_ >= kMaxDepth) return Fail(base::Error::New("exceeded max depth"));
  ++depth_;
  if (open != 0) stack_.push_back(open);
  ++pos_;
  return true;
}

// A key, its colon and nothing more; the value follows.
bool Scanner::KeySlow(std::string* scratch, std::string_view* name) {
  SkipSpace();
  if (pos_ >= s_.size()) return End();
  if (s_[pos_] != '"') return Syntax(s_[pos_], "looking for beginning of object key string");
  std::string_view inner;
  bool plain = true;
  if (!String(inner, plain)) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return End();
  if (s_[pos_] != ':') return Syntax(s_[pos_], "after object key");
  ++pos_;
  if (name == nullptr) return true;
  if (plain) {
    *name = inner;
  } else {
    scratch->clear();
    AppendUnquoted(*scratch, inner);
    *name = *scratch;
  }
  return true;
}

// A scalar, or the opening of a container (with its first key or its end)
// on Skip's stack; Skip reads the rest of a container.
bool Scanner::Value() {
  for (;;) {
    SkipSpace();
    if (pos_ >= s_.size()) return End();
    char c = s_[pos_];
    switch (c) {
      case '{':
        if (!Open('{')) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return End();
        if (s_[pos_] == '}') {
          ++pos_;
          --depth_;
          stack_.pop_back();
          return true;
        }
        if (!Key(nullptr, nullptr)) return false;
        continue;  // the member's value
      case '[':
        if (!Open('[')) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return End();
        if (s_[pos_] == ']') {
          ++pos_;
          --depth_;
          stack_.pop_back();
          return true;
        }
        continue;  // the first element
      case '"': {
        std::string_view inner;
        bool plain = true;
        return String(inner, plain);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c == '-' || base::IsDigit(c)) return Number();
        return Syntax(c, "looking for beginning of value");
    }
  }
}

void Scanner::Skip() {
  if (err_) return;
  const size_t base = stack_.size();
  if (!Value()) return;
  while (stack_.size() > base) {
    SkipSpace();
    if (pos_ >= s_.size()) {
      End();
      return;
    }
    char c = s_[pos_];
    if (stack_.back() == '{') {
      if (c == ',') {
        ++pos_;
        if (!Key(nullptr, nullptr) || !Value()) return;
      } else if (c == '}') {
        ++pos_;
        --depth_;
        stack_.pop_back();
      } else {
        Syntax(c, "after object key:value pair");
        return;
      }
    } else {
      if (c == ',') {
        ++pos_;
        if (!Value()) return;
      } else if (c == ']') {
        ++pos_;
        --depth_;
        stack_.pop_back();
      } else {
        Syntax(c, "after array element");
        return;
      }
    }
  }
}

std::string_view Scanner::Capture() {
  if (err_) return {};
  SkipSpace();
  size_t start = pos_;
  Skip();
  if (err_) return {};
  return s_.substr(start, pos_ - start);
}

bool Scanner::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= s_.size()) return End();
    if (s_[pos_] != word[i]) {
      return Syntax(s_[pos_], base::Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[i])));
    }
  }
  return true;
}

// The string at the cursor: the bytes between its quotes, and whether they
// are plain ASCII without escapes (the text as it reads).
bool Scanner::String(std::string_view& inner, bool& plain) {
  ++pos_;  // the opening quote
  const size_t start = pos_;
  const size_t n = s_.size();
  const char* p = s_.data();
  plain = true;
  for (;;) {
    pos_ += PlainRun(p + pos_, n - pos_);
    if (pos_ >= n) return End();
    unsigned char c = p[pos_];
    if (c == '"') {
      inner = s_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x20) return Syntax(c, "in string literal");
    plain = false;
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= n) return End();
    c = p[pos_];
    if (c == 'u') {
      ++pos_;
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ >= n) return End();
        if (!base::IsHexDigit(p[pos_])) return Syntax(p[pos_], "in \\u hexadecimal character escape");
      }
      continue;
    }
    if (EscapedByte(c) < 0) return Syntax(c, "in string escape code");
    ++pos_;
  }
}

bool Scanner::DecodeRest(size_t end, std::string& out) {
  const size_t n = s_.size();
  const char* p = s_.data();
  size_t i = end;
  // Text that needs no decoding (plain bytes and valid multi-byte
  // sequences) is copied in one piece, from run up to the next escape,
  // fault or the end.
  size_t run = end;
  for (;;) {
    if (i >= n) return End();
    unsigned char c = p[i];
    if (c >= 0x80) {
      // A valid sequence never holds a quote, a backslash or a control, so
      // it is read in the text as it is in the string's inside.
      const auto d = base::utf8::DecodeRune(s_.substr(i));
      if (d.rune != base::utf8::kRuneError || d.size != 1) {
        i += d.size;
        i += PlainRun(p + i, n - i);
        continue;
      }
      out.append(p + run, i - run);
      base::utf8::AppendRune(out, base::utf8::kRuneError);
      ++i;
    } else {
      out.append(p + run, i - run);
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c < 0x20) return Syntax(c, "in string literal");
      // A backslash.
      ++i;
      if (i >= n) return End();
      c = p[i];
      if (c == 'u') {
        for (size_t k = i + 1; k < i + 5; ++k) {
          if (k >= n) return End();
          if (!base::IsHexDigit(p[k])) return Syntax(p[k], "in \\u hexadecimal character escape");
        }
        const int32_t r = EscapeAt(s_, i - 1);
        i += 5;
        // A high surrogate looks at the escape after it.
        if (AppendEscaped(out, r, r >= 0xD800 && r < 0xDC00 ? EscapeAt(s_, i) : -1)) i += 6;
      } else {
        const int b = EscapedByte(c);
        if (b < 0) return Syntax(c, "in string escape code");
        out.push_back(static_cast<char>(b));
        ++i;
      }
    }
    run = i;
    i += PlainRun(p + i, n - i);
  }
}

bool Scanner::Number() {
  auto digits = [&] {
    while (pos_ < s_.size() && base::IsDigit(s_[pos_])) ++pos_;
  };
  if (s_[pos_] == '-') {
    ++pos_;
    if (pos_ >= s_.size()) return End();
    if (!base::IsDigit(s_[pos_])) return Syntax(s_[pos_], "in numeric literal");
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size()) return End();
    if (!base::IsDigit(s_[pos_])) return Syntax(s_[pos_], "after decimal point in numeric literal");
    digits();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) return End();
    if (!base::IsDigit(s_[pos_])) return Syntax(s_[pos_], "in exponent of numeric literal");
    digits();
  }
  return true;
}

// --- reading values ---------------------------------------------------------

bool Scanner::ReadString(std::string& out) {
  Kind kind;
  if (!Peek(kind)) return false;
  if (kind != Kind::kString) {
    Skip();
    return false;
  }
  return TakeString(out);
}

bool Scanner::ReadStringView(std::string& scratch, std::string_view& out) {
  Kind kind;
  if (!Peek(kind)) return false;
  if (kind != Kind::kString) {
    Skip();
    return false;
  }
  return TakeStringView(scratch, out);
}

bool Scanner::ReadScalar(std::string_view& raw) {
  Kind kind;
  if (!Peek(kind)) return false;
  return TakeScalar(kind, raw);
}

bool Scanner::TakeScalar(Kind kind, std::string_view& raw) {
  const size_t start = pos_;
  bool read = false;
  switch (kind) {
    case Kind::kNumber: read = Number(); break;
    case Kind::kNull: read = Literal("null"); break;
    case Kind::kBool: read = Literal(s_[pos_] == 't' ? "true" : "false"); break;
    default: Skip(); return false;
  }
  if (!read) return false;
  raw = s_.substr(start, pos_ - start);
  return true;
}

bool Scanner::NextKeyIsSpaced(bool& first, std::string_view name) {
  if (err_) return false;
  const size_t n = s_.size();
  size_t p = pos_;
  while (p < n && IsSpace(s_[p])) ++p;
  if (!first) {
    if (p >= n || s_[p] != ',') return false;
    ++p;
    while (p < n && IsSpace(s_[p])) ++p;
  }
  const size_t len = name.size();
  if (n - p < len + 2 || s_[p] != '"' || s_[p + 1 + len] != '"' ||
      !scan_detail::SameBytes(s_.data() + p + 1, name.data(), len)) {
    return false;
  }
  p += len + 2;
  while (p < n && IsSpace(s_[p])) ++p;
  if (p >= n || s_[p] != ':') return false;
  pos_ = p + 1;
  first = false;
  return true;
}

bool Scanner::EnterObjectSlow() {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return End();
  if (s_[pos_] != '{') return Syntax(s_[pos_], "looking for beginning of value");
  return Open(0);
}

bool Scanner::EnterArray() {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return End();
  if (s_[pos_] != '[') return Syntax(s_[pos_], "looking for beginning of value");
  return Open(0);
}

bool Scanner::Misplaced(const char* after) {
  if (err_) return false;
  if (pos_ >= s_.size()) return End();
  return Syntax(s_[pos_], after);
}

void Scanner::Finish() {
  if (err_) return;
  SkipSpace();
  if (pos_ < s_.size()) Syntax(s_[pos_], "after top-level value");
}

// --- texts and numbers ------------------------------------------------------

void AppendUnquoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80 && c != '\\') {
      // A run of plain ASCII is copied at once.
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80 && s[end] != '\\') ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c != '\\') {
      auto d = base::utf8::DecodeRune(s.substr(i));
      if (d.rune == base::utf8::kRuneError && d.size == 1) {
        base::utf8::AppendRune(out, base::utf8::kRuneError);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    const char e = s[i + 1];
    if (e == 'u') {
      const int32_t r = EscapeAt(s, i);
      i += 6;
      if (AppendEscaped(out, r, r >= 0xD800 && r < 0xDC00 ? EscapeAt(s, i) : -1)) i += 6;
      continue;
    }
    out.push_back(static_cast<char>(EscapedByte(e)));  // a checked string's escape
    i += 2;
  }
}

std::optional<int64_t> NumberInt64(std::string_view raw) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (raw.empty()) return std::nullopt;
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  bool negative = raw.front() == '-';
  {
    // Up to 18 digits always fit: read them at once.
    const char* p = first + (negative ? 1 : 0);
    const size_t digits = static_cast<size_t>(last - p);
    if (digits > 0 && digits <= 18) {
      int64_t n = 0;
      for (; p < last && base::IsDigit(*p); ++p) n = n * 10 + (*p - '0');
      if (p == last) return negative ? -n : n;
    }
  }
  if (IsWholeNumberText(raw)) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc::result_out_of_range) return negative ? kMin : kMax;
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return n;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double is a fraction; too large is a whole number
    // beyond any range.
    if (IsTinyExponent(raw)) return std::nullopt;
    return negative ? kMin : kMax;
  }
  if (ec != std::errc() || ptr != last || !std::isfinite(d)) return std::nullopt;
  // Beyond the range every double is a whole number.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  // In range the conversion drops the fraction: a whole number comes back.
  auto n = static_cast<int64_t>(d);
  if (static_cast<double>(n) != d) return std::nullopt;
  return n;
}

std::optional<double> NumberFloat64(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!IsTinyExponent(raw)) return std::nullopt;
    return raw.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace tav::json
