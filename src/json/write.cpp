#include "json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "json/read.h"
#include "json/scan.h"

namespace tav::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether s[0..n) needs no escape, for sizeof(W) <= n <= 2 * sizeof(W):
// tested in two words that overlap, read from the text itself (the bytes
// around it are not the caller's to read).
template <class W>
bool PlainWords(const char* s, size_t n, bool html) {
  W a, b;
  std::memcpy(&a, s, sizeof(W));
  std::memcpy(&b, s + n - sizeof(W), sizeof(W));
  return html ? (scan_detail::WordStops<true>(a) | scan_detail::WordStops<true>(b)) == 0
              : (scan_detail::WordStops<false>(a) | scan_detail::WordStops<false>(b)) == 0;
}

// Whether s[0..n) needs no escape.
bool PlainName(const char* s, size_t n, bool html) {
  if (n >= 16) return (html ? PlainRunHTML(s, n) : PlainRun(s, n)) == n;
  if (n >= 8) return PlainWords<uint64_t>(s, n, html);
  if (n >= 4) return PlainWords<uint32_t>(s, n, html);
  for (size_t i = 0; i < n; ++i) {
    if (scan_detail::IsStop(static_cast<unsigned char>(s[i]), html)) return false;
  }
  return true;
}

void AppendEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html, bool raw_c1) {
  out.push_back('"');
  // Text that goes out as it is (plain ASCII and the characters beyond it
  // that need no escape) is copied in one piece, from run up to the next
  // byte or character that is escaped.
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  size_t run = 0;
  for (;;) {
    i += escape_html ? PlainRunOfTextHTML(p + i, n - i) : PlainRunOfText(p + i, n - i);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
      const bool invalid = d.rune == base::utf8::kRuneError && d.size == 1;
      // C1 controls: a terminal acts on them, so they never leave raw.
      const bool c1 = !raw_c1 && d.rune >= 0x80 && d.rune <= 0x9F;
      if (!invalid && !c1 && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(p + run, i - run);
      if (invalid) {
        out.append("\\ufffd", 6);
      } else if (c1) {
        AppendEscape(out, static_cast<unsigned char>(d.rune));
      } else {
        out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      }
      i += d.size;
      run = i;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: AppendEscape(out, c); break;
    }
    ++i;
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

std::string FormatFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    // Go writes "e-07" as "e-7" and keeps two digits for positive exponents.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Shortest digits in plain notation: d.ddd e±x -> digits placed around the point.
  bool negative = sci[0] == '-';
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void Writer::Fail(base::Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::Newline(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void Writer::BeforeElement() {
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (options_.Indent) Newline(counts_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::EndObject() {
  size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && options_.Indent) Newline(counts_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && options_.Indent) Newline(counts_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view name) {
  // A short plain name (every record's own member names) goes out in one
  // append, with the comma before it and the colon after it.
  if (CompactKey(name.size()) && PlainName(name.data(), name.size(), options_.EscapeHTML)) {
    PutShortKey(name);
    return;
  }
  BeforeValue();
  AppendString(out_, name, options_.EscapeHTML);
  out_ += options_.Indent ? ": " : ":";
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    Fail(base::Error::New(std::isnan(d) ? "json: unsupported value: NaN"
                                        : (d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf")));
    Null();
    return;
  }
  BeforeValue();
  out_ += FormatFloat(d);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, options_.EscapeHTML);
}

namespace {

// base::FormatRFC3339Nano's text, written without allocating.
char* PutPadded(char* p, int v, int width) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* q = end;
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    *--q = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *p++ = '-';
  for (auto digits = end - q; digits < width; ++digits) *p++ = '0';
  std::memcpy(p, q, static_cast<size_t>(end - q));
  return p + (end - q);
}

// "00" to "99", two bytes each.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Two digits of v (0 to 99).
char* Put2(char* p, int v) {
  std::memcpy(p, &kPairs[2 * static_cast<unsigned>(v)], 2);
  return p + 2;
}

// The decimal digits of v at p: the end of them. Eight digits at a time
// are split off in 64 bits, the rest worked out in pairs in 32 bits.
char* PutDecimal(char* p, uint64_t v) {
  char buf[20];
  char* q = buf + sizeof buf;
  while (v >= 100000000) {
    uint32_t low = static_cast<uint32_t>(v % 100000000);
    v /= 100000000;
    for (int i = 0; i < 4; ++i) {
      q -= 2;
      std::memcpy(q, &kPairs[2 * (low % 100)], 2);
      low /= 100;
    }
  }
  auto w = static_cast<uint32_t>(v);
  while (w >= 100) {
    q -= 2;
    std::memcpy(q, &kPairs[2 * (w % 100)], 2);
    w /= 100;
  }
  if (w >= 10) {
    q -= 2;
    std::memcpy(q, &kPairs[2 * w], 2);
  } else {
    *--q = static_cast<char>('0' + w);
  }
  const auto n = static_cast<size_t>(buf + sizeof buf - q);
  std::memcpy(p, q, n);
  return p + n;
}

// The nine digits of a fraction of a second (0 to 999999999), trailing
// zeros left out: the end of them.
char* PutFraction(char* p, uint32_t nsec) {
  const uint32_t high = nsec / 100000, low = nsec % 100000;  // 4 and 5 digits
  p = Put2(p, static_cast<int>(high / 100));
  p = Put2(p, static_cast<int>(high % 100));
  *p++ = static_cast<char>('0' + low / 10000);
  p = Put2(p, static_cast<int>(low / 100 % 100));
  p = Put2(p, static_cast<int>(low % 100));
  while (p[-1] == '0') --p;
  return p;
}

}  // namespace

void Writer::Time(const base::Time& t) {
  BeforeValue();
  char buf[kTimeText];
  out_.append(buf, PutTime(buf, t));
}

char* Writer::PutTime(char* p, const base::Time& t) {
  // The time of day from the seconds; the date as UTC() gives it, once per day.
  const int64_t sec = t.UnixSeconds();
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  if (!date_known_ || days != date_days_) {
    const base::Time::Civil civil = t.UTC();
    date_known_ = true;
    date_days_ = days;
    date_year_ = civil.year;
    date_month_ = civil.month;
    date_day_ = civil.day;
  }
  base::Time::Civil c{};
  c.year = date_year_;
  c.month = date_month_;
  c.day = date_day_;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  *p++ = '"';
  if (c.year >= 0 && c.year <= 9999) {
    p = Put2(p, c.year / 100);
    p = Put2(p, c.year % 100);
  } else {
    p = PutPadded(p, c.year, 4);
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, c.hour);
  *p++ = ':';
  p = Put2(p, c.minute);
  *p++ = ':';
  p = Put2(p, c.second);
  if (t.Nanosecond() != 0) {
    *p++ = '.';
    p = PutFraction(p, static_cast<uint32_t>(t.Nanosecond()));
  }
  *p++ = 'Z';
  *p++ = '"';
  return p;
}

void Writer::PutMemberTime(std::string_view name, const base::Time& t) {
  char buf[kShortKey + 4 + kTimeText];
  const size_t skip = PutKey(buf, name);
  out_.append(buf + skip, PutTime(buf + name.size() + 4, t));
}

void Writer::PutMemberInt(std::string_view name, int64_t n) {
  char buf[kShortKey + 4 + 24];
  const size_t skip = PutKey(buf, name);
  char* p = buf + name.size() + 4;
  uint64_t magnitude = static_cast<uint64_t>(n);
  if (n < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  out_.append(buf + skip, PutDecimal(p, magnitude));
}

void Writer::PutMemberString(std::string_view name, std::string_view s) {
  const size_t n = s.size();
  if (n <= kShortText && (options_.EscapeHTML ? PlainRunOfTextHTML(s.data(), n) : PlainRunOfText(s.data(), n)) == n) {
    // Needs no escape: the member in one piece, written in place in room
    // made for it. (Built in a buffer and copied, its bytes would be read
    // back while the stores that wrote them are still in flight: slower.)
    const bool comma = counts_.back()++ > 0;
    const size_t start = out_.size();
    const size_t k = name.size();
    out_.resize(start + (comma ? 1 : 0) + k + 5 + n);
    char* p = out_.data() + start;
    if (comma) *p++ = ',';
    *p++ = '"';
    CopyShort(p, name.data(), k);
    p += k;
    std::memcpy(p, "\":\"", 3);
    p += 3;
    CopyShort(p, s.data(), n);
    p[n] = '"';
    return;
  }
  PutShortKey(name);
  String(s);
}

void Writer::Number(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

void Writer::Raw(std::string_view text) {
  auto checked = Parse(text);
  if (!checked.ok()) {
    Fail(checked.error());
    Null();
    return;
  }
  // A token walk of the checked text; the writer keeps the nesting, so deep
  // values cost no native stack.
  std::string_view s = checked->Raw();
  bool object_key = false;  // the next string is a member name
  std::vector<bool> in_object;
  size_t pos = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (IsSpace(c) || c == ':') {
      ++pos;
      continue;
    }
    switch (c) {
      case ',':
        object_key = !in_object.empty() && in_object.back();
        ++pos;
        continue;
      case '{':
        BeginObject();
        in_object.push_back(true);
        object_key = true;
        ++pos;
        continue;
      case '[':
        BeginArray();
        in_object.push_back(false);
        object_key = false;
        ++pos;
        continue;
      case '}':
        EndObject();
        in_object.pop_back();
        ++pos;
        continue;
      case ']':
        EndArray();
        in_object.pop_back();
        ++pos;
        continue;
      default: break;
    }
    size_t end = pos;
    if (c == '"') {
      for (++end; end < s.size(); ++end) {
        if (s[end] == '\\') {
          ++end;
        } else if (s[end] == '"') {
          ++end;
          break;
        }
      }
    } else {
      while (end < s.size() && !IsSpace(s[end]) && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
    }
    Value token = Value::FromChecked(s.substr(pos, end - pos));
    pos = end;
    if (object_key) {
      Key(*token.String());
      object_key = false;
      continue;
    }
    switch (token.kind()) {
      case Kind::kString: String(*token.String()); break;
      case Kind::kNumber: Number(token.Raw()); break;
      case Kind::kBool: Bool(*token.Bool()); break;
      default: Null(); break;
    }
  }
}

}  // namespace tav::json
