/*
 * Decodes and encodes UTF-8 one character at a time, treating each malformed byte as U+FFFD of
 * width 1. Because of that width, every walk over a string moves forward by at least one byte and
 * picks up again at the next byte. DecodeRune is the one decoder: ValidAt, Valid, RuneCount,
 * CutRunes and ToValid each walk a string by removing the width it reports. AppendRune encodes in
 * the other direction.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tav::base::utf8 {

// Leads C0 and C1 are left out because they could only start overlong forms. For example, C3 A9
// gives (0x03 << 6) | 0x29 = U+00E9 with width 2.
Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 the second byte must be at least A0, or the value would fit in two bytes.
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    }
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 with a second byte below 90 would be overlong, and F4 above 8F would pass U+10FFFF. Leads
    // from F5 up reach the final error.
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

bool ValidAt(std::string_view s) {
  Decoded d = DecodeRune(s);
  // A U+FFFD written out in the text decodes with width 3, so only width 1 marks a bad byte.
  return !(d.rune == kRuneError && d.size == 1);
}

bool Valid(std::string_view s) {
  // Plain ASCII, most of any file, is passed eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (!s.empty()) {
    std::uint64_t word = 0;
    if (s.size() >= sizeof word) {
      // memcpy reads eight bytes with no alignment demand. The word is all ASCII exactly when no
      // byte has its top bit set, whatever the byte order.
      std::memcpy(&word, s.data(), sizeof word);
      if ((word & kHighBits) == 0) {
        s.remove_prefix(sizeof word);
        continue;
      }
    }
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string_view CutRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops when s runs out, so an n above the character count returns all of s. A bad byte counts
  // as one character.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).size;
  return s.substr(0, pos);
}

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      // Only the first bad byte of a run appends replacement, so "a\xff\xfeb" with "?" gives
      // "a?b". Any good character ends the run.
      if (!in_bad) out.append(replacement);
      in_bad = true;
    } else {
      out.append(s.substr(0, d.size));
      in_bad = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string DropInvalid(std::string_view s) { return ToValid(s, ""); }

void AppendRune(std::string& out, char32_t r) {
  // Values past U+10FFFF and surrogates cannot be encoded, so they are written as U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace tav::base::utf8
