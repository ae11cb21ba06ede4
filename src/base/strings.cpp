#include "base/strings.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace tav::base {

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

bool IsSpace(char32_t r) { return isSpaceRune(r); }

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

namespace {

// Whether a character of s, read as UTF-8, is one that counts.
template <class Counts>
bool HasRune(std::string_view s, Counts counts) {
  while (!s.empty()) {
    if (const auto c = static_cast<unsigned char>(s.front()); c < 0x80) {
      if (counts(c)) return true;
      s.remove_prefix(1);
      continue;
    }
    auto d = utf8::DecodeRune(s);
    if (counts(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// An ASCII byte is a character of its own: no decoding (header lines are
// trimmed per answer).
bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool HasControl(std::string_view s) { return HasRune(s, IsControl); }

bool HasControlOrSpace(std::string_view s) {
  return HasRune(s, [](char32_t r) { return IsControl(r) || isSpaceRune(r); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (const auto c = static_cast<unsigned char>(s.front()); c < 0x80) {
      if (!IsASCIISpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    auto d = utf8::DecodeRune(s);
    if (!isSpaceRune(d.rune) || (d.rune == utf8::kRuneError)) break;
    s.remove_prefix(d.size);
  }
  return TrimRightSpace(s);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    if (const auto c = static_cast<unsigned char>(s.back()); c < 0x80) {
      if (!IsASCIISpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // find the start of the last character
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = utf8::DecodeRune(s.substr(start));
    if (start + d.size != s.size()) {
      d = {utf8::kRuneError, 1};
      start = s.size() - 1;
    }
    if (!isSpaceRune(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    while (!s.empty()) {
      auto n = utf8::DecodeRune(s).size;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  for (;;) {
    std::size_t i = s.find(from);
    if (i == std::string_view::npos) break;
    out.append(s.substr(0, i));
    out.append(to);
    s.remove_prefix(i + from.size());
  }
  out.append(s);
  return out;
}

std::string ShellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

namespace {

#if defined(__SSE2__)

// Bit i set where byte i of the sixteen is not printable ASCII. Adding 0x60
// takes ' ' to '~' onto 0x80 to 0xde, the least of the signed bytes; every
// other byte lands above 0xde.
inline unsigned StopMask(__m128i x) {
  const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(0x60));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(moved, _mm_set1_epi8(static_cast<char>(0xde)))));
}

// The length of the run of printable ASCII (space to '~') at the start of s,
// the bytes the filter keeps as they are, sixteen bytes at a time. A text
// shorter than a block, and the end of a longer one, are read in two loads
// that overlap, so no byte outside s is read and no byte is looked at alone
// unless the text is shorter than four.
[[gnu::always_inline]] inline std::size_t PrintableRun(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      unsigned stop = StopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop));
    }
    if (i == n) return n;
    // The last sixteen bytes; those before i were all kept.
    unsigned stop = StopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return stop == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(stop));
  }
  if (n >= 8) {
    // Bytes 0 to 7 in the low half, n-8 to n-1 in the high half.
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    unsigned stop = StopMask(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head)));
    if (stop == 0) return n;
    if ((stop & 0xff) != 0) return static_cast<std::size_t>(std::countr_zero(stop));
    return n - 8 + static_cast<std::size_t>(std::countr_zero(stop >> 8));
  }
  if (n >= 4) {
    // Bytes 0 to 3, then n-4 to n-1; the upper eight bytes are zero and
    // their flags dropped.
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    const uint64_t both = head | (static_cast<uint64_t>(tail) << 32);
    unsigned stop = StopMask(_mm_cvtsi64_si128(static_cast<int64_t>(both))) & 0xff;
    if (stop == 0) return n;
    if ((stop & 0xf) != 0) return static_cast<std::size_t>(std::countr_zero(stop));
    return n - 4 + static_cast<std::size_t>(std::countr_zero(stop >> 4));
  }
  std::size_t i = 0;
  while (i < n && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) < 0x7f) ++i;
  return i;
}

#else

// The length of the run of printable ASCII (space to '~') at the start of s,
// the bytes the filter keeps as they are, eight bytes at a time.
[[gnu::always_inline]] inline std::size_t PrintableRun(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      // Below 0x20, or 0x7f and up; a flag above the first stop byte may be
      // false, so only the lowest counts.
      uint64_t stop = (((x - kOnes * 0x20) & ~x) | (x + kOnes) | x) & kHigh;
      if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
    }
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7f) ++i;
  return i;
}

#endif

// The length of the character of two or three bytes at the start of s when
// it is valid UTF-8 and kept as it is (U+00A0 to U+FFFF, no surrogate), else
// 0: the letters of most scripts, read in place. Every other sequence is
// left to utf8::DecodeRune.
inline std::size_t KeptSequence(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return (at(i) & 0xc0) == 0x80; };
  const unsigned char lead = at(0);
  if (lead >= 0xc2 && lead <= 0xdf) {
    // C2 80 to C2 9F are the C1 controls.
    return s.size() >= 2 && cont(1) && (lead != 0xc2 || at(1) >= 0xa0) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef && s.size() >= 3 && cont(1) && cont(2)) {
    // E0 80 to E0 9F are overlong; ED A0 to ED BF are surrogates.
    if (lead == 0xe0 && at(1) < 0xa0) return 0;
    if (lead == 0xed && at(1) >= 0xa0) return 0;
    return 3;
  }
  return 0;
}

// Where the filter's text goes: a std::string, or memory with room for it
// (PutTo).
struct PutTo {
  char* p;
  void append(const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  void push_back(char c) { *p++ = c; }
  PutTo& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
};

template <class Out>
void StripControlInto(Out& out, std::string_view s, std::string_view keep) {
  // Most text is printable ASCII: copied in runs, without decoding. A run
  // goes on over the characters beyond ASCII that are kept as they are, so
  // text in other scripts is copied in one append, too.
  while (!s.empty()) {
    std::size_t run = PrintableRun(s);
    utf8::Decoded d{0, 0};
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x80) {
      if (std::size_t kept = KeptSequence(s.substr(run)); kept != 0) {
        run += kept;
        if (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) run += PrintableRun(s.substr(run));
        continue;
      }
      d = utf8::DecodeRune(s.substr(run));
      if ((d.rune == utf8::kRuneError && d.size == 1) || d.rune <= 0x9F) break;
      run += d.size;
      run += PrintableRun(s.substr(run));
      d.size = 0;
    }
    out.append(s.data(), run);
    s.remove_prefix(run);
    if (s.empty()) break;
    if (d.size == 0) {
      // An ASCII control.
      out.push_back(keep.find(s[0]) == std::string_view::npos ? ' ' : s[0]);
      s.remove_prefix(1);
    } else {
      if (d.rune == utf8::kRuneError && d.size == 1) {
        out += "\uFFFD";  // an invalid byte, shown as a terminal would
      } else {
        out.push_back(' ');  // a C1 control
      }
      s.remove_prefix(d.size);
    }
  }
}

[[gnu::noinline]] void AppendStripControlKeeping(std::string& out, std::string_view s, std::string_view keep) {
  StripControlInto(out, s, keep);
}

std::string StripControlKeeping(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  AppendStripControlKeeping(out, s, keep);
  return out;
}

}  // namespace

std::string StripControl(std::string_view s) { return StripControlKeeping(s, {}); }

namespace {

// AppendStripControl past the printable run at the start of s.
[[gnu::noinline]] void AppendStripControlAfter(std::string& out, std::string_view s, std::size_t run) {
  out.append(s.data(), run);
  AppendStripControlKeeping(out, s.substr(run), {});
}

}  // namespace

void AppendStripControl(std::string& out, std::string_view s) {
  // A cell of a long table is most often printable ASCII throughout: one
  // run and one append, without the filter's loop and its registers.
  const std::size_t run = PrintableRun(s);
  if (run != s.size()) [[unlikely]] {
    AppendStripControlAfter(out, s, run);
    return;
  }
  out.append(s.data(), run);
}

namespace {

// PutStripControl past the printable run at the start of s, which is at out
// already.
[[gnu::noinline]] char* PutStripControlAfter(char* out, std::string_view s, std::size_t run) {
  PutTo to{out + run};
  StripControlInto(to, s.substr(run), {});
  return to.p;
}

}  // namespace

char* PutStripControl(char* out, std::string_view s) {
  // As AppendStripControl: a cell of a long table is most often printable
  // ASCII throughout. Each block is copied as it is checked; the last one,
  // read again where it overlaps the blocks before, is written over them
  // with the same bytes, so no byte beyond the text is written either.
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (StopMask(x) != 0) [[unlikely]] {
        return PutStripControlAfter(out, s, i);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    }
    if (i == n) return out + n;
    // The last sixteen bytes, read again where they overlap the blocks
    // before.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if (StopMask(x) != 0) [[unlikely]] {
      return PutStripControlAfter(out, s, n - 16);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), x);
    return out + n;
  }
  if (n >= 4) {
    // The first and the last eight (or four) bytes, side by side in one
    // block, written back where they came from.
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      if (StopMask(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head))) != 0) [[unlikely]] {
        return PutStripControlAfter(out, s, 0);
      }
      std::memcpy(out, &head, 8);
      std::memcpy(out + n - 8, &tail, 8);
      return out + n;
    }
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    const uint64_t both = head | (static_cast<uint64_t>(tail) << 32);
    if ((StopMask(_mm_cvtsi64_si128(static_cast<int64_t>(both))) & 0xff) != 0) [[unlikely]] {
      return PutStripControlAfter(out, s, 0);
    }
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
    return out + n;
  }
#endif
  const std::size_t run = PrintableRun(s);
  for (std::size_t i = 0; i < run; ++i) out[i] = p[i];
  if (run != n) return PutStripControlAfter(out, s, run);
  return out + n;
}

std::string StripControlKeepLines(std::string_view s) { return StripControlKeeping(s, "\n\t"); }

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tav::base
