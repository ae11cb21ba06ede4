// UTF-8 helpers with Go's rules: an invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tav::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t size;  // 0 only for an empty input
};

// The first character of s; an invalid or short sequence gives {U+FFFD, 1}.
Decoded DecodeRune(std::string_view s);
// Whether DecodeRune(s) was a real character (U+FFFD written out counts).
bool ValidAt(std::string_view s);
bool Valid(std::string_view s);
// Number of characters (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
// The first n characters of s.
std::string_view CutRunes(std::string_view s, std::size_t n);
// s with each run of invalid bytes replaced by replacement.
std::string ToValid(std::string_view s, std::string_view replacement);
// s with every invalid byte dropped.
std::string DropInvalid(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace tav::base::utf8
