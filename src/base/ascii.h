// ASCII character classes, the same in every locale: a byte outside ASCII
// (a piece of a UTF-8 sequence) belongs to none of them.
//
//   base::IsAlnum('7')        // true
//   base::HexDigit('B')       // 11
//   base::IsHexDigit('g')     // false
#pragma once

namespace tav::base {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsDigit(c) || IsLetter(c); }

// The value of a hex digit (either case); -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigit(c) >= 0; }

}  // namespace tav::base
