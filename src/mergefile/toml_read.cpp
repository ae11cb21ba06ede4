// The position-keeping scanner of the "toml" driver: table headers and
// key-value expressions with the byte ranges of keys and values, each key
// part decoded.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/linetext.h"
#include "mergefile/textutil.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

namespace {

// The bytes a one-line string goes on over without a look: printable ASCII
// but for the quotes and the backslash, and the tab.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\'' && c != '\\';
  plain['\t'] = true;
  return plain;
}();

// The bytes that end a scalar token: blanks, line breaks, ',', ']', '}' and '#'.
constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> ends{};
  for (char c : {' ', '\t', '\r', '\n', ',', ']', '}', '#'}) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

constexpr std::size_t kMaxKeyDepth = 256;
// toml++ refuses more than 256 nested arrays and inline tables itself; the
// scanner stops a little later so that toml++ gives its own message first.
constexpr int kMaxNesting = 300;

const base::Error& ErrSyntax() {
  static const base::Error& e = *new base::Error(base::Error::New("the file is not valid TOML; fix it and run again"));
  return e;
}

class Scanner {
 public:
  Scanner(std::string_view s, const std::vector<std::string>* keep, const std::vector<uint32_t>* at)
      : s_(s), keep_(keep), at_(at) {}

  // The content of the basic string at the start of the text; with lf,
  // each line break of a multi-line string as "\n".
  std::string Decoded(bool lf = false) {
    lf_ = lf;
    std::string out;
    (void)BasicString(out);
    return out;
  }

  base::Result<std::vector<TSection>> Scan() {
    std::vector<TSection> secs(1);
    secs[0].root = true;
    // The current section: its key parts, and whether it is given.
    std::size_t depth = 0;
    bool kept = true;
    TSection sec;  // the header being read
    TKV dropped;   // a key-value of a section not given
    while (true) {
      SkipSpaceCommentsNewlines();
      if (AtEnd()) break;
      if (s_[pos_] == '[') {
        if (at_ != nullptr) {
          if (next_ == at_->size()) break;
          pos_ = (*at_)[next_++];
        }
        sec.header.clear();
        sec.array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
        pos_ += sec.array ? 2 : 1;
        SkipBlanks();
        std::size_t first = 0, last = 0;
        if (base::Error err = ReadKey(sec.header, first, last)) return err;
        if (sec.header.size() > kMaxKeyDepth) return ErrTooDeep();
        SkipBlanks();
        if (sec.array) {
          if (s_.substr(pos_, 2) != "]]") return ErrSyntax();
          pos_ += 2;
        } else {
          if (AtEnd() || s_[pos_] != ']') return ErrSyntax();
          ++pos_;
        }
        sec.start = static_cast<std::ptrdiff_t>(TextLineStart(s_, first));
        sec.end = static_cast<std::ptrdiff_t>(TextLineEnd(s_, first));
        if (base::Error err = EndOfLine()) return err;
        depth = sec.header.size();
        kept = Kept(sec.header);
        if (kept) secs.push_back(sec);
        continue;
      }
      TKV* kv = &dropped;
      if (kept) {
        kv = &secs.back().kvs.emplace_back();
      } else {
        dropped.keys.clear();
        dropped.val.kind = TKind::kOther;
        dropped.val.str.clear();
        dropped.val.elems.clear();
        dropped.val.kvs.clear();
      }
      if (base::Error err = ReadKV(*kv, depth, 0)) return err;
      if (base::Error err = EndOfLine()) return err;
    }
    return secs;
  }

 private:
  // Whether a section with this header is given.
  bool Kept(const std::vector<std::string>& header) const {
    if (keep_ == nullptr) return true;
    std::size_t n = std::min(header.size(), keep_->size());
    return std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n), keep_->begin());
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && internal::IsBlankOrTab(s_[pos_])) ++pos_;
  }
  bool AtNewline() const {
    return !AtEnd() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'));
  }
  void SkipNewline() { pos_ += s_[pos_] == '\r' ? 2 : 1; }
  void SkipComment() {
    if (!AtEnd() && s_[pos_] == '#') {
      while (!AtEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    }
  }
  void SkipSpaceCommentsNewlines() {
    while (true) {
      SkipBlanks();
      SkipComment();
      if (!AtNewline()) return;
      SkipNewline();
    }
  }
  base::Error EndOfLine() {
    SkipBlanks();
    SkipComment();
    if (AtEnd()) return {};
    if (!AtNewline()) return ErrSyntax();
    SkipNewline();
    return {};
  }

  base::Error ReadKey(std::vector<std::string>& parts, std::size_t& first, std::size_t& last) {
    while (true) {
      if (AtEnd()) return ErrSyntax();
      std::size_t start = pos_;
      std::string part;
      char c = s_[pos_];
      if (c == '"') {
        if (base::Error err = BasicString(part)) return err;
      } else if (c == '\'') {
        if (base::Error err = LiteralString(part)) return err;
      } else {
        while (!AtEnd() && IsBareKeyChar(s_[pos_])) ++pos_;
        if (pos_ == start) return ErrSyntax();
        part = std::string(s_.substr(start, pos_ - start));
      }
      if (parts.empty()) first = start;
      last = pos_;
      parts.push_back(std::move(part));
      if (parts.size() > kMaxKeyDepth) return ErrTooDeep();
      SkipBlanks();
      if (AtEnd() || s_[pos_] != '.') return {};
      ++pos_;
      SkipBlanks();
    }
  }

  base::Error ReadKV(TKV& kv, std::size_t depth, int nesting) {
    std::size_t first = 0, last = 0;
    if (base::Error err = ReadKey(kv.keys, first, last)) return err;
    if (depth + kv.keys.size() > kMaxKeyDepth) return ErrTooDeep();
    kv.start = first;
    SkipBlanks();
    if (AtEnd() || s_[pos_] != '=') return ErrSyntax();
    ++pos_;
    SkipBlanks();
    if (base::Error err = ReadValue(kv.val, depth + kv.keys.size(), nesting, true)) return err;
    kv.end = pos_;
    return {};
  }

  base::Error ReadValue(TValue& v, std::size_t depth, int nesting, bool positioned) {
    if (AtEnd()) return ErrSyntax();
    std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"' || c == '\'') {
      v.kind = TKind::kString;
      base::Error err = c == '"' ? BasicString(v.str) : LiteralString(v.str);
      if (err) return err;
      v.start = static_cast<std::ptrdiff_t>(start);
      v.end = static_cast<std::ptrdiff_t>(pos_);
      return {};
    }
    if (c == '[' || c == '{') {
      if (nesting + 1 > kMaxNesting) return ErrSyntax();
      ++pos_;
      if (c == '[') {
        v.kind = TKind::kArray;
        while (true) {
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ']') break;
          TValue elem;
          if (base::Error err = ReadValue(elem, depth, nesting + 1, false)) return err;
          v.elems.push_back(std::move(elem));
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] != ']') return ErrSyntax();
          break;
        }
      } else {
        v.kind = TKind::kTable;
        SkipBlanks();
        if (!AtEnd() && s_[pos_] != '}') {
          while (true) {
            SkipBlanks();
            TKV kv;
            if (base::Error err = ReadKV(kv, depth, nesting + 1)) return err;
            v.kvs.push_back(std::move(kv));
            SkipBlanks();
            if (AtEnd()) return ErrSyntax();
            if (s_[pos_] == ',') {
              ++pos_;
              continue;
            }
            if (s_[pos_] != '}') return ErrSyntax();
            break;
          }
        }
        if (AtEnd() || s_[pos_] != '}') return ErrSyntax();
      }
      if (positioned) {
        v.start = static_cast<std::ptrdiff_t>(start);
        v.close = static_cast<std::ptrdiff_t>(pos_);
        v.end = static_cast<std::ptrdiff_t>(pos_ + 1);
      }
      ++pos_;
      return {};
    }
    auto delim = [](char ch) { return kScalarEnd[static_cast<unsigned char>(ch)]; };
    while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    // A date and a time separated by a blank are one token.
    if (pos_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && pos_ + 3 < s_.size() && s_[pos_] == ' ' &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 2])) && s_[pos_ + 3] == ':') {
      ++pos_;
      while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    }
    if (pos_ == start) return ErrSyntax();
    v.kind = TKind::kOther;
    v.start = static_cast<std::ptrdiff_t>(start);
    v.end = static_cast<std::ptrdiff_t>(pos_);
    return {};
  }

  base::Error Escape(std::string& out) {
    // pos_ is on the character after the backslash.
    if (AtEnd()) return ErrSyntax();
    char e = s_[pos_++];
    switch (e) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1b'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s_.size() - pos_ < n) return ErrSyntax();
        char32_t r = 0;
        for (std::size_t i = 0; i < n; ++i) {
          int h = base::HexDigit(s_[pos_ + i]);
          if (h < 0) return ErrSyntax();
          r = r * 16 + static_cast<char32_t>(h);
        }
        pos_ += n;
        if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return ErrSyntax();
        base::utf8::AppendRune(out, r);
        return {};
      }
      default: return ErrSyntax();
    }
  }

  base::Error BasicString(std::string& out) {
    if (s_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      while (true) {
        if (AtEnd()) return ErrSyntax();
        if (s_.substr(pos_, 3) == "\"\"\"") {
          std::size_t q = 0;
          while (pos_ + q < s_.size() && s_[pos_ + q] == '"') ++q;
          if (q > 5) return ErrSyntax();
          out.append(q - 3, '"');
          pos_ += q;
          return {};
        }
        char c = s_[pos_];
        if (c == '\\') {
          ++pos_;
          std::size_t save = pos_;
          SkipBlanks();
          if (AtNewline()) {
            while (!AtEnd() && (internal::IsBlankOrTab(s_[pos_]) || AtNewline())) {
              if (AtNewline()) {
                SkipNewline();
              } else {
                ++pos_;
              }
            }
            continue;
          }
          pos_ = save;
          if (base::Error err = Escape(out)) return err;
          continue;
        }
        if (lf_ && c == '\r' && AtNewline()) {
          ++pos_;
          continue;
        }
        out += c;
        ++pos_;
      }
    }
    ++pos_;
    while (true) {
      if (AtEnd() || s_[pos_] == '\n' || s_[pos_] == '\r') return ErrSyntax();
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (base::Error err = Escape(out)) return err;
        continue;
      }
      // The run of plain characters up to the next quote, escape or line end.
      std::size_t run = pos_ + 1;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && s_[run] != '\n' && s_[run] != '\r') ++run;
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
    }
  }

  base::Error LiteralString(std::string& out) {
    if (s_.substr(pos_, 3) == "'''") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      std::size_t close = s_.find("'''", pos_);
      if (close == std::string_view::npos) return ErrSyntax();
      std::size_t q = 0;
      while (close + q < s_.size() && s_[close + q] == '\'') ++q;
      if (q > 5) return ErrSyntax();
      out.append(s_.substr(pos_, close - pos_));
      out.append(q - 3, '\'');
      pos_ = close + q;
      return {};
    }
    ++pos_;
    std::size_t start = pos_;
    while (!AtEnd() && s_[pos_] != '\'' && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    if (AtEnd() || s_[pos_] != '\'') return ErrSyntax();
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return {};
  }

  std::string_view s_;
  const std::vector<std::string>* keep_;
  const std::vector<uint32_t>* at_;
  std::size_t next_ = 0;  // the next of at_
  std::size_t pos_ = 0;
  bool lf_ = false;  // Decoded's line breaks as "\n"
};

}  // namespace

const base::Error& ErrTooDeep() {
  static const base::Error& e = *new base::Error(base::Error::New(
      base::Sprintf("the file nests tables more than %d levels deep; tav does not edit it", kMaxKeyDepth)));
  return e;
}

base::Result<std::vector<TSection>> ScanTOML(std::string_view text, const std::vector<std::string>* keep) {
  return Scanner(text, keep, nullptr).Scan();
}

base::Result<std::vector<TSection>> ScanTOMLAt(std::string_view text, const std::vector<uint32_t>& at) {
  return Scanner(text, nullptr, &at).Scan();
}

// ---- The strict reader ----

namespace {

// Nesting of arrays and inline tables, and parts of a key including those of
// the tables around it, that the strict reader reads; deeper texts go to
// toml++ and the scanner, which have limits of their own.
constexpr int kStrictNesting = 32;
constexpr std::size_t kStrictKeyDepth = 128;

// Non-ASCII bytes of a string or comment: valid UTF-8 and no C1 control.
bool PlainUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto d = base::utf8::DecodeRune(s);
    if ((d.rune == base::utf8::kRuneError && d.size == 1) || d.rune < 0xA0) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// A byte that may not stand as it is in a string or a comment (tab may).
bool IsControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

// The number of '=', '[' and ',' in s: about one per node of its model.
// Eight bytes at a time: a byte equal to the one looked for leaves a zero
// byte, found without a branch.
std::size_t CountSeparators(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  // One in each byte that was zero.
  auto zeros = [](uint64_t x) { return (~(((x & kLow7) + kLow7) | x | kLow7)) >> 7; };
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    // At most three in a byte: their sum is the top byte of the product.
    uint64_t ones = zeros(w ^ (kOnes * '=')) + zeros(w ^ (kOnes * '[')) + zeros(w ^ (kOnes * ','));
    n += (ones * kOnes) >> 56;
  }
  for (; i < s.size(); ++i) n += s[i] == '=' || s[i] == '[' || s[i] == ',';
  return n;
}

// The content of a basic string token (quotes included) that the strict
// reader accepted, as toml++ decodes it: the scanner's decoding, with each
// line break of a multi-line string as "\n".
std::string DecodeBasic(std::string_view token) { return Scanner(token, nullptr, nullptr).Decoded(true); }

// The content of a multi-line string with its "\r\n" line breaks as "\n"
// (every carriage return in it starts one).
std::string WithoutCR(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

// ---- Numbers, dates and times ----
//
// A token of one of these, as toml++ reads it. toml++ first guesses the
// kind of a value from the characters of its first 127 bytes, then reads
// it as that kind; the forms read here are those whose guess is sure.

// Longer tokens are left to toml++, whose guess sees only so much of them.
constexpr std::size_t kMaxNumberToken = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitIn(char c, int base) {
  int d = base::HexDigit(c);
  return d >= 0 && d < base ? d : -1;
}

// The characters of a number token a conversion reads: no sign, no
// underscores.
struct NumberText {
  char data[kMaxNumberToken];
  std::size_t size = 0;
  void Add(char c) { data[size++] = c; }
  std::string_view View() const { return {data, size}; }
};

// One or more digits of base from t[i], single underscores between them,
// added to out (underscores left out).
bool Digits(std::string_view t, std::size_t& i, int base, NumberText& out) {
  if (i >= t.size() || DigitIn(t[i], base) < 0) return false;
  while (true) {
    out.Add(t[i++]);
    if (i < t.size() && t[i] == '_') {
      ++i;
      if (i >= t.size() || DigitIn(t[i], base) < 0) return false;
      continue;
    }
    if (i >= t.size() || DigitIn(t[i], base) < 0) return true;
  }
}

// Digits as an integer of base at most limit.
bool Accumulate(std::string_view digits, int base, uint64_t limit, uint64_t& v) {
  v = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(DigitIn(c, base));
    if (v > (limit - d) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + d;
  }
  return true;
}

// n digits from t[i] as a number.
bool Fixed(std::string_view t, std::size_t& i, std::size_t n, unsigned& v) {
  if (t.size() - i < n) return false;
  v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!IsDigit(t[i + k])) return false;
    v = v * 10 + static_cast<unsigned>(t[i + k] - '0');
  }
  i += n;
  return true;
}

// "YYYY-MM-DD" from t[i], a day of its month.
bool DatePart(std::string_view t, std::size_t& i, toml::date& d) {
  unsigned year = 0, month = 0, day = 0;
  if (!Fixed(t, i, 4, year) || i >= t.size() || t[i++] != '-' || !Fixed(t, i, 2, month) || i >= t.size() ||
      t[i++] != '-' || !Fixed(t, i, 2, day)) {
    return false;
  }
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  unsigned days = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
  if (month < 1 || month > 12 || day < 1 || day > days) return false;
  d = toml::date{year, month, day};
  return true;
}

// Digits of a second that the reader reads; toml++ refuses more than 64.
constexpr std::size_t kMaxFraction = 32;

// "HH:MM:SS" and a fraction from t[i]; a second's digits past the ninth
// are dropped, as toml++ drops them.
bool TimePart(std::string_view t, std::size_t& i, toml::time& tm) {
  unsigned hour = 0, minute = 0, second = 0;
  if (!Fixed(t, i, 2, hour) || i >= t.size() || t[i++] != ':' || !Fixed(t, i, 2, minute) || i >= t.size() ||
      t[i++] != ':' || !Fixed(t, i, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  uint32_t nano = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i, ++n) {
      if (n < 9) nano = nano * 10 + static_cast<uint32_t>(t[i] - '0');
    }
    if (n == 0 || n > kMaxFraction) return false;
    for (; n < 9; ++n) nano *= 10;
  }
  tm = toml::time{hour, minute, second, nano};
  return true;
}

// What a number, date or time token reads as.
struct Scalar {
  TNode::Kind kind = TNode::kInteger;
  int64_t integer = 0;
  double real = 0;
  std::string date;  // DateKey
};

bool DateOrTime(std::string_view t, Scalar& out) {
  std::size_t i = 0;
  out.kind = TNode::kOther;
  if (t.size() >= 3 && t[2] == ':') {
    toml::time tm;
    if (!TimePart(t, i, tm) || i != t.size()) return false;
    out.date = DateKey(nullptr, &tm, nullptr);
    return true;
  }
  toml::date d;
  if (!DatePart(t, i, d)) return false;
  if (i == t.size()) {
    out.date = DateKey(&d, nullptr, nullptr);
    return true;
  }
  if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return false;
  ++i;
  toml::time tm;
  if (!TimePart(t, i, tm)) return false;
  if (i == t.size()) {
    out.date = DateKey(&d, &tm, nullptr);
    return true;
  }
  toml::time_offset off{};
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int sign = t[i++] == '-' ? -1 : 1;
    unsigned hour = 0, minute = 0;
    if (!Fixed(t, i, 2, hour) || i >= t.size() || t[i++] != ':' || !Fixed(t, i, 2, minute)) return false;
    if (hour > 23 || minute > 59) return false;
    off.minutes = static_cast<int16_t>(sign * static_cast<int>(hour * 60 + minute));
  } else {
    return false;
  }
  if (i != t.size()) return false;
  out.date = DateKey(&d, &tm, &off);
  return true;
}

bool Number(std::string_view t, Scalar& out) {
  if (t.empty() || t.size() > kMaxNumberToken) return false;
  std::size_t i = 0;
  bool negative = t[0] == '-', sign = t[0] == '-' || t[0] == '+';
  i += sign;
  std::string_view rest = t.substr(i);
  if (rest == "inf" || rest == "nan") {
    out.kind = TNode::kFloat;
    out.real = rest == "nan" ? std::numeric_limits<double>::quiet_NaN()
               : negative    ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    return true;
  }
  NumberText digits;
  if (!sign && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    int base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    i = 2;
    uint64_t v = 0;
    if (!Digits(t, i, base, digits) || i != t.size() ||
        !Accumulate(digits.View(), base, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), v)) {
      return false;
    }
    out.kind = TNode::kInteger;
    out.integer = static_cast<int64_t>(v);
    return true;
  }
  if (!sign && t.size() >= 5 && (t[2] == ':' || (t[4] == '-' && t.find_first_not_of("0123456789") == 4))) {
    return DateOrTime(t, out);
  }
  // [+-] integer part, then a fraction, an exponent or both for a float.
  if (!Digits(t, i, 10, digits)) return false;
  if (digits.size > 1 && digits.data[0] == '0') return false;
  bool real = false;
  if (i < t.size() && t[i] == '.') {
    digits.Add(t[i++]);
    if (!Digits(t, i, 10, digits)) return false;
    real = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    digits.Add(t[i++]);
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) digits.Add(t[i++]);
    if (!Digits(t, i, 10, digits)) return false;
    real = true;
  }
  if (i != t.size()) return false;
  if (!real) {
    uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    if (!Accumulate(digits.View(), 10, limit, v)) return false;
    out.kind = TNode::kInteger;
    out.integer = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }
  // Correctly rounded, as toml++'s stream reading is; what overflows or
  // underflows is left to it.
  double v = 0;
  auto r = std::from_chars(digits.data, digits.data + digits.size, v);
  if (r.ec != std::errc{} || r.ptr != digits.data + digits.size || !std::isfinite(v)) return false;
  out.kind = TNode::kFloat;
  out.real = negative ? -v : v;
  return true;
}

class Strict {
 public:
  Strict(std::string_view s, const TRoom& room) : s_(s) {
    if (room.nodes > 0) {
      m_.Reserve(room);
    } else {
      m_.Reserve(1 + CountSeparators(s));
    }
    m_.Bind(s);
  }

  std::optional<TModel> Read() {
    while (true) {
      if (!SkipTrivia()) return std::nullopt;
      if (AtEnd()) break;
      bool ok = s_[pos_] == '[' ? Header() : KeyValue(table_, section_, depth_, 0);
      if (!ok || !EndOfLine()) return std::nullopt;
    }
    m_.FitHash();
    return std::move(m_);
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void Blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool Newline() {
    if (At('\n')) {
      ++pos_;
      return true;
    }
    if (At('\r') && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  // A comment up to (not over) its line end.
  bool Comment() {
    if (!At('#')) return true;
    std::size_t start = ++pos_;
    bool wide = false;
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') {
      char c = s_[pos_++];
      if (IsControl(c)) return false;
      wide |= static_cast<unsigned char>(c) >= 0x80;
    }
    return !wide || PlainUTF8(s_.substr(start, pos_ - start));
  }
  // Blanks, comments and newlines; false on a stray carriage return.
  bool SkipTrivia() {
    while (true) {
      Blanks();
      if (!Comment()) return false;
      if (AtEnd()) return true;
      if (!Newline()) return !At('\r');
    }
  }
  bool EndOfLine() {
    Blanks();
    if (!Comment()) return false;
    return AtEnd() || Newline();
  }

  // A dotted key into parts_; decoded parts live in decoded_.
  bool Key() {
    parts_.clear();
    while (true) {
      std::string_view part;
      char c = AtEnd() ? '\0' : s_[pos_];
      if (c == '"') {
        bool escaped = false;
        std::size_t start = pos_ + 1;
        if (!Line(escaped)) return false;
        part = s_.substr(start, pos_ - 1 - start);
        if (escaped) {
          if (parts_.size() >= kStrictKeyDepth) return false;
          decoded_[parts_.size()] = DecodeBasic(s_.substr(start - 1, pos_ - start + 1));
          part = decoded_[parts_.size()];
        }
      } else if (c == '\'') {
        std::size_t start = pos_ + 1;
        bool escaped = false;
        if (!Line(escaped)) return false;
        part = s_.substr(start, pos_ - 1 - start);
      } else {
        std::size_t start = pos_;
        while (pos_ < s_.size() && IsBareKeyChar(s_[pos_])) ++pos_;
        part = s_.substr(start, pos_ - start);
      }
      if (part.empty() || parts_.size() >= kStrictKeyDepth) return false;
      parts_.push_back(TKey{part});
      Blanks();
      if (!At('.')) return true;
      ++pos_;
      Blanks();
    }
  }

  bool Header() {
    auto at = static_cast<uint32_t>(pos_);
    bool aot = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
    pos_ += aot ? 2 : 1;
    Blanks();
    if (!Key()) return false;
    Blanks();
    if (aot) {
      if (s_.substr(pos_, 2) != "]]") return false;
      pos_ += 2;
    } else {
      if (!At(']')) return false;
      ++pos_;
    }
    uint32_t cur = 0;
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
      uint32_t n = m_.Find(cur, parts_[i]);
      if (n == TNode::kNone) {
        n = m_.Add(cur, parts_[i], TNode::kTable);
        m_.nodes[n].def = TNode::kImplicit;
      } else if (m_.nodes[n].kind == TNode::kTable &&
                 (m_.nodes[n].def == TNode::kImplicit || m_.nodes[n].def == TNode::kHeader)) {
        // through a table
      } else if (m_.nodes[n].kind == TNode::kArray && m_.nodes[n].def == TNode::kArrayOfTables) {
        n = m_.Find(n, TKey{{}, m_.nodes[n].val_len - 1, true});
      } else {
        return false;
      }
      cur = n;
    }
    uint32_t n = m_.Find(cur, parts_.back());
    if (!aot) {
      if (n == TNode::kNone) {
        n = m_.Add(cur, parts_.back(), TNode::kTable);
      } else if (m_.nodes[n].kind != TNode::kTable || m_.nodes[n].def != TNode::kImplicit) {
        return false;
      }
      m_.nodes[n].def = TNode::kHeader;
      m_.nodes[n].val_off = at;
    } else {
      if (n == TNode::kNone) {
        n = m_.Add(cur, parts_.back(), TNode::kArray);
        m_.nodes[n].def = TNode::kArrayOfTables;
      } else if (m_.nodes[n].kind != TNode::kArray || m_.nodes[n].def != TNode::kArrayOfTables) {
        return false;
      }
      uint32_t len = m_.nodes[n].val_len;
      m_.nodes[n].val_len = len + 1;
      n = m_.Add(n, TKey{{}, len, true}, TNode::kTable);
      m_.nodes[n].def = TNode::kHeader;
      m_.nodes[n].val_off = at;
    }
    table_ = n;
    section_ = ++sections_;
    depth_ = parts_.size();
    return true;
  }

  bool KeyValue(uint32_t table, uint32_t section, std::size_t depth, int nesting) {
    if (!Key() || depth + parts_.size() > kStrictKeyDepth) return false;
    depth += parts_.size();
    Blanks();
    if (!At('=')) return false;
    ++pos_;
    Blanks();
    uint32_t cur = table;
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
      uint32_t n = m_.Find(cur, parts_[i]);
      if (n == TNode::kNone) {
        n = m_.Add(cur, parts_[i], TNode::kTable);
        m_.nodes[n].def = TNode::kDotted;
        m_.nodes[n].val_off = section;
      } else if (m_.nodes[n].kind != TNode::kTable || m_.nodes[n].def != TNode::kDotted ||
                 m_.nodes[n].val_off != section) {
        return false;
      }
      cur = n;
    }
    if (m_.Find(cur, parts_.back()) != TNode::kNone) return false;
    return Value(cur, parts_.back(), depth, nesting);
  }

  // The kind of the value that starts here, if the reader reads it.
  std::optional<TNode::Kind> KindHere() const {
    if (AtEnd()) return std::nullopt;
    char c = s_[pos_];
    if (c == '"' || c == '\'') return TNode::kString;
    if (c == '[') return TNode::kArray;
    if (c == '{') return TNode::kTable;
    if (c == 't' || c == 'f') return TNode::kBoolean;
    // A number, date or time; which one the token tells.
    if (c == '+' || c == '-' || c == 'i' || c == 'n' || (c >= '0' && c <= '9')) return TNode::kInteger;
    return std::nullopt;
  }

  // The value here, as the child key of parent.
  bool Value(uint32_t parent, const TKey& key, std::size_t depth, int nesting) {
    auto kind = KindHere();
    if (!kind) return false;
    uint32_t n = m_.Add(parent, key, *kind);
    switch (*kind) {
      case TNode::kString: return String(n);
      case TNode::kBoolean:
        if (s_.substr(pos_, 4) == "true") {
          m_.nodes[n].val_len = 1;
          pos_ += 4;
          return true;
        }
        if (s_.substr(pos_, 5) == "false") {
          pos_ += 5;
          return true;
        }
        return false;
      case TNode::kInteger: return NumberOrDate(n);
      case TNode::kArray: {
        if (nesting + 1 > kStrictNesting) return false;
        ++pos_;
        uint32_t len = 0;
        while (true) {
          if (!SkipTrivia() || AtEnd()) return false;
          if (At(']')) break;
          if (!Value(n, TKey{{}, len, true}, depth, nesting + 1)) return false;
          ++len;
          if (!SkipTrivia() || AtEnd()) return false;
          if (At(',')) {
            ++pos_;
            continue;
          }
          if (!At(']')) return false;
          break;
        }
        ++pos_;
        m_.nodes[n].val_len = len;
        return true;
      }
      case TNode::kTable: {
        if (nesting + 1 > kStrictNesting) return false;
        ++pos_;
        uint32_t section = ++sections_;
        m_.nodes[n].def = TNode::kInline;
        m_.nodes[n].val_off = section;
        Blanks();
        if (At('}')) {
          ++pos_;
          return true;
        }
        while (true) {
          Blanks();
          if (!KeyValue(n, section, depth, nesting + 1)) return false;
          Blanks();
          if (At(',')) {
            ++pos_;
            continue;
          }
          if (!At('}')) return false;
          ++pos_;
          return true;
        }
      }
      default: return false;
    }
  }

  bool NumberOrDate(uint32_t n) {
    auto delim = [](char c) { return kScalarEnd[static_cast<unsigned char>(c)]; };
    std::size_t start = pos_;
    while (pos_ < s_.size() && !delim(s_[pos_])) ++pos_;
    // A date, a blank and a digit: a date-time, as toml++ reads it.
    if (pos_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && pos_ + 1 < s_.size() && s_[pos_] == ' ' &&
        IsDigit(s_[pos_ + 1])) {
      ++pos_;
      while (pos_ < s_.size() && !delim(s_[pos_])) ++pos_;
    }
    Scalar v;
    if (!Number(s_.substr(start, pos_ - start), v)) return false;
    TNode& node = m_.nodes[n];
    node.kind = v.kind;
    switch (v.kind) {
      case TNode::kInteger: m_.SetInt(node, v.integer); break;
      case TNode::kFloat: m_.SetInt(node, static_cast<int64_t>(FloatKey(v.real))); break;
      default: m_.SetStr(node, m_.Arena(v.date), true);
    }
    return true;
  }

  bool String(uint32_t n) {
    if (s_.substr(pos_, 3) == "'''" || s_.substr(pos_, 3) == "\"\"\"") return Multi(n);
    std::size_t start = pos_ + 1;
    bool escaped = false;
    if (!Line(escaped)) return false;
    std::string_view body = s_.substr(start, pos_ - 1 - start);
    if (!escaped) {
      m_.SetStr(m_.nodes[n], body, false);
    } else {
      std::string_view kept = m_.Arena(DecodeBasic(s_.substr(start - 1, pos_ - start + 1)));
      m_.SetStr(m_.nodes[n], kept, true);
    }
    return true;
  }

  // pos_ is past the backslash.
  bool Escape() {
    if (AtEnd()) return false;
    char e = s_[pos_++];
    switch (e) {
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
      case '"':
      case '\\': return true;
      case 'u':
      case 'U': {
        std::size_t len = e == 'u' ? 4 : 8;
        if (s_.size() - pos_ < len) return false;
        char32_t r = 0;
        for (std::size_t i = 0; i < len; ++i) {
          int h = base::HexDigit(s_[pos_ + i]);
          if (h < 0) return false;
          r = r * 16 + static_cast<char32_t>(h);
        }
        pos_ += len;
        return r <= 0x10FFFF && !(r >= 0xD800 && r < 0xE000);
      }
      default: return false;
    }
  }

  // The closing run of quotes at pos_ (three to five): past it, and the
  // content's end (quotes beyond three belong to the content).
  bool CloseMulti(char q, std::size_t& content_end) {
    std::size_t run = 0;
    while (pos_ + run < s_.size() && s_[pos_ + run] == q) ++run;
    if (run > 5) return false;
    content_end = pos_ + run - 3;
    pos_ += run;
    return true;
  }

  // A one-line string from the opening quote (" or ') to past the closing
  // one; escaped when a basic string holds escapes.
  bool Line(bool& escaped) {
    char quote = s_[pos_++];
    std::size_t start = pos_;
    bool wide = false;
    while (true) {
      // Plain bytes in a row: neither a quote, a backslash, a control nor past ASCII.
      while (pos_ < s_.size() && kPlainInString[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (AtEnd()) return false;
      char c = s_[pos_];
      if (c == quote) break;
      if (c == '\\' && quote == '"') {
        escaped = true;
        ++pos_;
        if (!Escape()) return false;
        continue;
      }
      if (IsControl(c)) return false;
      wide |= static_cast<unsigned char>(c) >= 0x80;
      ++pos_;
    }
    if (wide && !PlainUTF8(s_.substr(start, pos_ - start))) return false;
    ++pos_;
    return true;
  }

  // A multi-line string, basic or literal; its line breaks "\n" or "\r\n".
  bool Multi(uint32_t n) {
    std::size_t open = pos_;
    char quote = s_[pos_];
    std::string_view close = quote == '"' ? "\"\"\"" : "'''";
    pos_ += 3;
    (void)Newline();
    std::size_t start = pos_;
    bool escaped = false, wide = false, cr = false;
    while (true) {
      if (AtEnd()) return false;
      char c = s_[pos_];
      if (c == quote && s_.substr(pos_, 3) == close) break;
      if (c == '\\' && quote == '"') {
        escaped = true;
        ++pos_;
        std::size_t after = pos_;
        Blanks();
        if (At('\n') || At('\r')) {
          // A line-ending backslash: the blanks and line breaks after it
          // go. toml++ skips other Unicode blanks there too: a string
          // going on with one is left to it.
          while (Newline()) Blanks();
          if (At('\r') || (!AtEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80)) return false;
          continue;
        }
        pos_ = after;
        if (!Escape()) return false;
        continue;
      }
      if (c == '\r') {
        if (!Newline()) return false;
        cr = true;
        continue;
      }
      if (IsControl(c) && c != '\n') return false;
      wide |= static_cast<unsigned char>(c) >= 0x80;
      ++pos_;
    }
    std::size_t end = 0;
    if (!CloseMulti(quote, end)) return false;
    std::string_view body = s_.substr(start, end - start);
    if (wide && !PlainUTF8(body)) return false;
    if (!escaped && cr) {
      m_.SetStr(m_.nodes[n], m_.Arena(WithoutCR(body)), true);
    } else if (!escaped) {
      m_.SetStr(m_.nodes[n], body, false);
    } else {
      std::string_view kept = m_.Arena(DecodeBasic(s_.substr(open, pos_ - open)));
      m_.SetStr(m_.nodes[n], kept, true);
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  TModel m_;
  uint32_t table_ = 0;     // the table of the current section
  uint32_t section_ = 0;   // the current section's number
  uint32_t sections_ = 0;  // sections and inline tables so far
  std::size_t depth_ = 0;  // the current section's key parts
  std::vector<TKey> parts_;
  // Decoded parts by their place in the key; never resized, as parts_
  // points into the strings.
  std::vector<std::string> decoded_ = std::vector<std::string>(kStrictKeyDepth);
};

}  // namespace

std::optional<TModel> ReadStrict(std::string_view text, const TRoom& room) { return Strict(text, room).Read(); }

}  // namespace tav::mergefile::toml_internal
