// The reader's one grammar, as a cursor: a Scanner checks JSON text while a
// caller walks it, so a page of records is checked and decoded in one pass,
// each member's value read straight into its field.
//
// The checks, their order and their error texts are those of json::Check
// (which is a Scanner skipping one value): the first fault in text order
// wins, deep nesting costs no native stack (a skipped value is walked with
// an explicit stack), and more than kMaxDepth open arrays and objects are
// refused. A syntax error is kept in the Scanner; every later call does
// nothing and answers false, so a caller checks Err() once, at the end.
//
//   json::Scanner s(text);
//   json::Kind kind;
//   if (s.Peek(kind) && kind == json::Kind::kObject && s.EnterObject()) {
//     bool first = true;
//     std::string scratch;
//     std::string_view key;
//     while (s.NextKey(first, scratch, key)) {
//       if (base::EqualFold(key, "name") && s.Peek(kind) && kind == json::Kind::kString) {
//         s.ReadString(name);
//       } else {
//         s.Skip();
//       }
//     }
//   } else {
//     s.Skip();
//   }
//   s.Finish();
//   if (base::Error err = s.Err()) ...
//
// Records read themselves from a Scanner with json::ScanRecord (json/fields.h).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "json/read.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tav::json {

namespace scan_detail {

// The bytes that end a plain run inside a string: the quote, the backslash,
// the controls and every byte of a multi-byte sequence.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

inline bool IsStop(unsigned char c, bool html) {
  return kStringStop[c] || (html && (c == '<' || c == '>' || c == '&'));
}

#if defined(__SSE2__)
// Sixteen bytes are tested at once: as signed bytes, the controls (below
// 0x20) and the bytes of multi-byte sequences (0x80 and up, negative) are
// all less than 0x20.
template <bool kHTML>
[[gnu::always_inline]] inline uint32_t StopBits(__m128i x) {
  __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  stop = _mm_or_si128(stop, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  if constexpr (kHTML) {
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(stop));
}

template <bool kHTML>
[[gnu::always_inline]] inline uint32_t StopMask(const char* s) {
  return StopBits<kHTML>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}
#endif

// The top bit of each byte of the word x is set for every byte that ends a
// plain run, and perhaps for bytes after one (a borrow carries upwards
// only), never when there is none: the lowest set bit marks the first
// such byte in a little-endian word.
template <bool kHTML, class W>
[[gnu::always_inline]] inline W WordStops(W x) {
  constexpr W kOnes = static_cast<W>(0x0101010101010101ULL);
  constexpr W kHigh = static_cast<W>(0x8080808080808080ULL);
  auto zero = [](W v) { return static_cast<W>((v - kOnes) & ~v); };
  W stop = zero(x ^ static_cast<W>(kOnes * '"')) | zero(x ^ static_cast<W>(kOnes * '\\')) |
           static_cast<W>(x - static_cast<W>(kOnes * 0x20)) | x;
  if constexpr (kHTML) {
    stop |= zero(x ^ static_cast<W>(kOnes * '<')) | zero(x ^ static_cast<W>(kOnes * '>')) |
            zero(x ^ static_cast<W>(kOnes * '&'));
  }
  return stop & kHigh;
}

// The plain run at s[0..n): whole blocks first (sixteen bytes; or eight in a
// word where SSE2 is missing: the top bit of each byte of stop is set for
// every stop byte, and perhaps for bytes after one, as a borrow carries
// upwards only, so the lowest set bit marks the first stop byte), then the
// last bytes one by one.
template <bool kHTML>
[[gnu::always_inline]] inline size_t PlainRunAt(const char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    uint32_t stop = StopMask<kHTML>(s + i);
    if (stop != 0) return i + static_cast<size_t>(std::countr_zero(stop));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    const uint64_t stop = WordStops<kHTML>(x);
    if (stop == 0) continue;
    if constexpr (std::endian::native == std::endian::little) {
      return i + static_cast<size_t>(std::countr_zero(stop) / 8);
    } else {
      break;
    }
  }
#endif
  while (i < n && !IsStop(static_cast<unsigned char>(s[i]), kHTML)) ++i;
  return i;
}

// The kind of the value that starts with a byte (kNoKind: none does).
inline constexpr uint8_t kNoKind = 0xff;
inline constexpr std::array<uint8_t, 256> kKindOf = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNoKind);
  t['"'] = static_cast<uint8_t>(Kind::kString);
  t['{'] = static_cast<uint8_t>(Kind::kObject);
  t['['] = static_cast<uint8_t>(Kind::kArray);
  t['t'] = static_cast<uint8_t>(Kind::kBool);
  t['f'] = static_cast<uint8_t>(Kind::kBool);
  t['n'] = static_cast<uint8_t>(Kind::kNull);
  t['-'] = static_cast<uint8_t>(Kind::kNumber);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(Kind::kNumber);
  return t;
}();

// The four bytes at p as one word (host order).
[[gnu::always_inline]] inline uint32_t Word4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The value of eight digits in a little-endian word (the first digit in the
// lowest byte): pairs, then fours, then all eight, each step one multiply.
[[gnu::always_inline]] inline uint32_t EightDigitsValue(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return static_cast<uint32_t>(((w & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32);
}

// How many of the bytes of a little-endian word, from the lowest, are
// decimal digits before the first that is not.
[[gnu::always_inline]] inline size_t LeadingDigits(uint64_t w) {
  const uint64_t other = ((w & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                         (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
  return other == 0 ? 8 : static_cast<size_t>(std::countr_zero(other)) / 8;
}

// The value of the first k (1 to 8) digits of a little-endian word: they
// are moved to its top, with zeros before them.
[[gnu::always_inline]] inline uint32_t DigitsValue(uint64_t w, size_t k) {
  if (k < 8) w = (w << (8 * (8 - k))) | (0x3030303030303030ULL >> (8 * k));
  return EightDigitsValue(w);
}

inline constexpr int64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// PlainRunAt for a text that ends at n (a string being written, not one
// inside a longer text): its end is read in blocks that overlap the bytes
// before, never byte by byte, and no byte past it is read.
template <bool kHTML>
[[gnu::always_inline]] inline size_t PlainRunOfText(const char* s, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      uint32_t stop = StopMask<kHTML>(s + i);
      if (stop != 0) return i + static_cast<size_t>(std::countr_zero(stop));
    }
    if (i == n) return n;
    // The last sixteen bytes, read again where they overlap the blocks
    // before (whose bytes were all plain).
    const uint32_t stop = StopMask<kHTML>(s + n - 16);
    return stop == 0 ? n : n - 16 + static_cast<size_t>(std::countr_zero(stop));
  }
  if (n >= 4) {
    // The first and the last eight (or four) bytes, side by side in one
    // block.
    __m128i x;
    size_t half;
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + n - 8, 8);
      x = _mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head));
      half = 8;
    } else {
      uint32_t head, tail;
      std::memcpy(&head, s, 4);
      std::memcpy(&tail, s + n - 4, 4);
      x = _mm_cvtsi64_si128(static_cast<int64_t>(head | (static_cast<uint64_t>(tail) << 32)));
      half = 4;
    }
    const uint32_t stop = StopBits<kHTML>(x) & ((1u << (2 * half)) - 1);
    if (stop == 0) return n;
    const uint32_t first = stop & ((1u << half) - 1);
    if (first != 0) return static_cast<size_t>(std::countr_zero(first));
    return n - half + static_cast<size_t>(std::countr_zero(stop >> half));
  }
#endif
  return PlainRunAt<kHTML>(s, n);
}

// a[0..n) == b[0..n), a word at a time (the words of a short name overlap
// rather than read past its end).
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto word8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto word4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word8(a + i) != word8(b + i)) return false;
    }
    return word8(a + n - 8) == word8(b + n - 8);
  }
  if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace scan_detail

// The readings of json::Value, on the exact text of a number.
std::optional<int64_t> NumberInt64(std::string_view raw);
std::optional<double> NumberFloat64(std::string_view raw);

class Scanner {
 public:
  // depth: the arrays and objects already open around text, when text is a
  // value cut out of a larger document.
  explicit Scanner(std::string_view text, size_t depth = 0) : s_(text), depth_(depth) {}

  // The first syntax error, or none.
  const base::Error& Err() const { return err_; }
  bool ok() const { return !err_; }
  // The arrays and objects open at the cursor.
  size_t Depth() const { return depth_; }

  // The kind of the value at the cursor (after white space), from its first
  // byte; the cursor stays at the value. False when the text ends or no value
  // starts there (the error is kept).
  [[gnu::always_inline]] bool Peek(Kind& kind) {
    if (pos_ < s_.size() && IsSpace(s_[pos_])) SkipSpace();
    if (pos_ < s_.size()) {
      const uint8_t k = scan_detail::kKindOf[static_cast<unsigned char>(s_[pos_])];
      if (k != scan_detail::kNoKind) {
        kind = static_cast<Kind>(k);
        return true;
      }
    }
    NoValue();
    return false;
  }

  // Whether the byte at the cursor is c (no white space is passed).
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Reads and checks one whole value of any kind.
  void Skip();
  // Skip, giving the exact text of the value (meaningful only while ok()).
  std::string_view Capture();

  // At a string: its text, escapes resolved and invalid UTF-8 as U+FFFD,
  // replacing out. At another kind: skips it and answers false.
  bool ReadString(std::string& out);
  // ReadString as a view: of the text itself when the string is plain ASCII
  // without escapes, else of scratch.
  bool ReadStringView(std::string& scratch, std::string_view& out);
  // At a number, true, false or null: its exact text. At another kind: skips
  // it and answers false.
  bool ReadScalar(std::string_view& raw);
  // The same three, right after Peek answered true with kind (a string for
  // the first two): the value is not looked for again.
  [[gnu::always_inline]] bool TakeString(std::string& out) {
    const size_t start = pos_ + 1;
    const size_t end = PlainEnd();
    out.clear();
    out.append(s_.data() + start, end - start);
    if (end < s_.size() && s_[end] == '"') [[likely]] {
      pos_ = end + 1;
      return true;
    }
    return DecodeRest(end, out);
  }
  [[gnu::always_inline]] bool TakeStringView(std::string& scratch, std::string_view& out) {
    const size_t start = pos_ + 1;
    const size_t end = PlainEnd();
    if (end < s_.size() && s_[end] == '"') [[likely]] {
      out = s_.substr(start, end - start);
      pos_ = end + 1;
      return true;
    }
    scratch.assign(s_.data() + start, end - start);
    if (!DecodeRest(end, scratch)) return false;
    out = scratch;
    return true;
  }
  bool TakeScalar(Kind kind, std::string_view& raw);
  // At a string (after Peek) that holds exactly a time in the layout
  // base::ParseRFC3339Prefix reads: the time, with the cursor past the
  // string, and true. Otherwise false with nothing read.
  [[gnu::always_inline]] bool TakeTimeFast(base::Time& out) {
    const size_t start = pos_ + 1;
    const std::string_view rest = s_.substr(start);
    base::Time t;
    const size_t n = base::ParseRFC3339Prefix(rest, &t);
    if (n == 0 || n >= rest.size() || rest[n] != '"') return false;
    out = t;
    pos_ = start + n + 1;
    return true;
  }
  // TakeScalar at true or false, giving which.
  [[gnu::always_inline]] bool TakeBool(bool& value) {
    if (s_.size() - pos_ >= 5) {
      const uint32_t w = scan_detail::Word4(s_.data() + pos_);
      if (w == scan_detail::Word4("true")) {
        pos_ += 4;
        value = true;
        return true;
      }
      if (w == scan_detail::Word4("fals") && s_[pos_ + 4] == 'e') {
        pos_ += 5;
        value = false;
        return true;
      }
    }
    std::string_view raw;
    if (!TakeScalar(Kind::kBool, raw)) return false;
    value = raw == "true";
    return true;
  }
  // TakeScalar at a number, giving its reading as NumberInt64 does (none
  // for a fraction); short whole numbers are read as they are met.
  [[gnu::always_inline]] bool TakeInt64(std::optional<int64_t>& value) {
    const size_t n = s_.size();
    size_t p = pos_;
    const bool negative = p < n && s_[p] == '-';
    if (negative) ++p;
    const size_t start = p;
    int64_t v = 0;
    // Up to eight digits at a time while they fit in the eighteen read here.
    if constexpr (std::endian::native == std::endian::little) {
      while (n - p >= 8) {
        uint64_t w;
        std::memcpy(&w, s_.data() + p, 8);
        const size_t k = scan_detail::LeadingDigits(w);
        if (k == 0 || p - start + k > 18) break;
        v = v * scan_detail::kPow10[k] + scan_detail::DigitsValue(w, k);
        p += k;
        if (k < 8) break;
      }
    }
    while (p < n && p - start < 18 && s_[p] >= '0' && s_[p] <= '9') v = v * 10 + (s_[p++] - '0');
    const bool whole = p > start && (s_[start] != '0' || p - start == 1) &&
                       (p >= n || ((s_[p] < '0' || s_[p] > '9') && s_[p] != '.' && s_[p] != 'e' && s_[p] != 'E'));
    if (whole) {
      pos_ = p;
      value = negative ? -v : v;
      return true;
    }
    std::string_view raw;
    if (!TakeScalar(Kind::kNumber, raw)) return false;
    value = NumberInt64(raw);
    return true;
  }

  // At an object ('{'): opens it. Then NextKey gives each member's name in
  // turn, decoded (a view of the text itself when the name is plain ASCII
  // without escapes, else of scratch), with the cursor at the member's
  // value, which the caller must read or skip; false once the object is
  // closed (or on an error). first starts true.
  [[gnu::always_inline]] bool EnterObject() {
    if (pos_ < s_.size() && s_[pos_] == '{' && depth_ < kMaxDepth) [[likely]] {
      ++pos_;
      ++depth_;
      return true;
    }
    return EnterObjectSlow();
  }
  bool NextKey(bool& first, std::string& scratch, std::string_view& name) {
    return NextMember(first, '}', "after object key:value pair") && Key(&scratch, &name);
  }
  // NextKey when the next member is named exactly as the field the caller
  // expects, without space inside its quotes: then true, with the cursor at
  // the member's value. Otherwise false and nothing is read: NextKey reads
  // what comes (another name, the end of the object or an error) as ever.
  // key is the member as compact text writes it, `,"name":` (the name
  // plain: no byte that needs an escape); without white space around the
  // name it is matched by one compare of its bytes.
  [[gnu::always_inline]] bool NextKeyIs(bool& first, std::string_view key) {
    const size_t skip = first ? 1 : 0;
    const size_t len = key.size() - skip;
    if (s_.size() - pos_ >= len && scan_detail::SameBytes(s_.data() + pos_, key.data() + skip, len)) {
      pos_ += len;
      first = false;
      return true;
    }
    return NextKeyIsSpaced(first, key.substr(2, key.size() - 4));
  }
  // NextKeyIs for a name given where it is called (a literal the compiler
  // sees, so its bytes are compared as constants): name is plain and not
  // empty.
  [[gnu::always_inline]] bool NextKeyIsName(bool& first, std::string_view name) {
    const size_t n = s_.size();
    const size_t len = name.size();
    size_t p = pos_;
    if (!first) {
      if (p >= n || s_[p] != ',') return NextKeyIsSpaced(first, name);
      ++p;
    }
    if (n - p >= len + 3 && s_[p] == '"') {
      // The name starts here: when its bytes differ, no space can make it
      // the one looked for.
      if (!scan_detail::SameBytes(s_.data() + p + 1, name.data(), len)) return false;
      if (s_[p + 1 + len] == '"' && s_[p + 2 + len] == ':') {
        pos_ = p + len + 3;
        first = false;
        return true;
      }
    }
    return NextKeyIsSpaced(first, name);
  }
  // At the end of the open object, with no space before its '}': closes
  // it and answers true. Otherwise false with nothing read (NextKey reads
  // what comes).
  [[gnu::always_inline]] bool CloseObject() {
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    return false;
  }
  // At an array ('['): opens it. Then NextElement is true while an element
  // follows, with the cursor at it; false once the array is closed.
  bool EnterArray();
  bool NextElement(bool& first) { return NextMember(first, ']', "after array element"); }

  // After the top-level value: only white space may follow.
  void Finish();

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // At a string whose inside is plain (no escape, control or byte of a
  // multi-byte sequence): its inside, and the cursor past it. Otherwise
  // false, the cursor where it was.
  [[gnu::always_inline]] bool PlainString(std::string_view& inner) {
    const size_t start = pos_ + 1;
    const size_t end = PlainEnd();
    if (end >= s_.size() || s_[end] != '"') return false;
    inner = s_.substr(start, end - start);
    pos_ = end + 1;
    return true;
  }
  // Where the plain run inside the string at the cursor (at its opening
  // quote) ends: at its closing quote when the string is plain throughout.
  [[gnu::always_inline]] size_t PlainEnd() const {
    const size_t start = pos_ + 1;
    return start + scan_detail::PlainRunAt<false>(s_.data() + start, s_.size() - start);
  }

  // Past the separator before the next member of the open container, or past
  // its closing bracket (false, the container closed); after calls a misplaced
  // byte a syntax error.
  [[gnu::always_inline]] bool NextMember(bool& first, char close, const char* after) {
    if (err_) return false;
    SkipSpace();
    if (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == close) {
        ++pos_;
        --depth_;
        first = false;
        return false;
      }
      if (first) {
        first = false;
        return true;
      }
      if (c == ',') {
        ++pos_;
        return true;
      }
    }
    return Misplaced(after);
  }

  // A key, its colon and nothing more; the value follows. The name is
  // decoded into *name unless name is null.
  [[gnu::always_inline]] bool Key(std::string* scratch, std::string_view* name) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      const size_t at = pos_;
      std::string_view inner;
      if (PlainString(inner)) {
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ':') {
          ++pos_;
          if (name != nullptr) *name = inner;
          return true;
        }
        pos_ = at;
      }
    }
    return KeySlow(scratch, name);
  }

  // NextKeyIs where white space may stand around the name (given without
  // its quotes).
  bool NextKeyIsSpaced(bool& first, std::string_view name);
  // The rest of the string whose plain run ended at end (the run is in out
  // already): escapes and multi-byte sequences decoded into out as they are
  // checked, with String's errors at String's places.
  bool DecodeRest(size_t end, std::string& out);
  bool EnterObjectSlow();
  bool NoValue();
  bool KeySlow(std::string* scratch, std::string_view* name);
  bool Misplaced(const char* after);
  bool Fail(base::Error err);
  bool End();
  bool Syntax(unsigned char c, std::string_view context);
  bool Open(char open);
  bool Value();
  bool String(std::string_view& inner, bool& plain);
  bool Literal(std::string_view word);
  bool Number();

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<char> stack_;  // the containers a Skip has open
  base::Error err_;
};

// The length of the plain run at the start of s[0..n): the bytes before the
// first quote, backslash, control (below 0x20) or byte of a multi-byte
// sequence (0x80 and up).
inline size_t PlainRun(const char* s, size_t n) { return scan_detail::PlainRunAt<false>(s, n); }
// The same, also stopping at "<", ">" and "&" (what an HTML-safe writer escapes).
inline size_t PlainRunHTML(const char* s, size_t n) { return scan_detail::PlainRunAt<true>(s, n); }
// PlainRun and PlainRunHTML for a whole text (a string being written): the
// same lengths, found without a look at its last bytes one at a time.
inline size_t PlainRunOfText(const char* s, size_t n) { return scan_detail::PlainRunOfText<false>(s, n); }
inline size_t PlainRunOfTextHTML(const char* s, size_t n) { return scan_detail::PlainRunOfText<true>(s, n); }

// Appends the text of a checked string's inside (the bytes between its
// quotes): escapes resolved, invalid UTF-8 and unpaired surrogates as
// U+FFFD, as Go reads them.
void AppendUnquoted(std::string& out, std::string_view inner);

}  // namespace tav::json
