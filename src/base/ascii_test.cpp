#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace tav::base {
namespace {

// Every byte, each class against the characters written out: a byte of a
// UTF-8 sequence (Latin-1 letters and digits such as 0xE9 or 0xB2 among
// them) is in no class, and neither is a neighbour of a range's ends.
TEST(ASCIIClasses, EveryByte) {
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kHex = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = kDigits.find(c) != std::string_view::npos;
    const bool letter = kLetters.find(c) != std::string_view::npos;
    EXPECT_EQ(IsDigit(c), digit) << b;
    EXPECT_EQ(IsLetter(c), letter) << b;
    EXPECT_EQ(IsAlnum(c), digit || letter) << b;
    int want = -1;
    for (std::size_t v = 0; v < kHex.size(); ++v) {
      if (c == kHex[v] || (v >= 10 && c == kHex[v] - 'a' + 'A')) want = static_cast<int>(v);
    }
    EXPECT_EQ(HexDigit(c), want) << b;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << b;
  }
}

}  // namespace
}  // namespace tav::base
