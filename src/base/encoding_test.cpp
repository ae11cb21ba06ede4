/*
 * Tests the encodings against fixed texts, round trips and a bit-by-bit base64 reference. The wide
 * and scalar encoders are each checked byte for byte over many lengths and start offsets, with a
 * guard character that catches writes past the end.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::base {
namespace {

TEST(Hex, EncodesAndDecodes) {
  EXPECT_EQ(Hex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(DecodeHex("00017F80abFF"), std::string("\x00\x01\x7f\x80\xab\xff", 6));
  EXPECT_EQ(DecodeHex(""), "");
  // Odd lengths, non-hex characters and surrounding spaces or signs must all be refused rather
  // than skipped.
  for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "+1"}) {
    EXPECT_FALSE(DecodeHex(bad).has_value()) << bad;
  }
}

TEST(PercentDecodeOnce, DecodesEachEscapeOnceAndLeavesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain/path?q=a+b", "plain/path?q=a+b"},
      {"%41%62%2F%2f", "Ab//"},
      {"%2e%2E", ".."},
      {"%252e%252e", "%2e%2e"},  // what a decoded escape makes is not read again
      {"%%41", "%A"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4g%zz", "%4g%zz"},
      {"a%00b", std::string("a\0b", 3)},
      {"%ff", "\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentDecodeOnce(in), want) << in;
}

TEST(Base64, RoundTripsAndRefusesLooseForms) {
  // Lengths 0 to 69 cover every remainder mod 3 many times; each text must decode back unchanged,
  // and its encoding must have length 4 * ceil(n / 3).
  for (std::size_t n = 0; n < 70; ++n) {
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in.push_back(static_cast<char>(i * 37 + 11));
    std::string enc = Base64(in);
    EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(DecodeBase64(enc), in) << n;
  }
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}, {"hello", "aGVsbG8="}}) {
    EXPECT_EQ(Base64(in), out);
  }
  EXPECT_EQ(Base64(std::string(60, 'x')).find('\n'), std::string::npos);  // never wrapped
  // Each text breaks the strict form in a different way: missing padding, an inner space, non-zero
  // unused bits, padding first, a character after the padding, padding in place of data.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG9=", "=aGV", "aGVsbA==x", "a==="}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

// Bit by bit, as the alphabet and padding rules read.
std::string ReferenceBase64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Missing bytes of the last group are read as zero; with k real bytes, k + 1 characters are kept
  // and the rest become '='.
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::size_t k = std::min<std::size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < k ? static_cast<unsigned char>(in[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= k ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=');
  }
  return out;
}

// Every 6-bit value at every place of a group, every length around the wide
// rounds (24 bytes at a time, 28 readable), and every start alignment.
TEST(Base64, EncodersMatchTheDefinition) {
  std::string data;
  // All 256 byte values come first, then xorshift output fills the buffer to 64 KiB plus 7 bytes,
  // enough for every start offset below 8.
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (data.size() < (64 << 10) + 7) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    data.push_back(static_cast<char>(x >> 56));
  }
  auto check = [&](std::string_view in) {
    std::string want = ReferenceBase64(in);
    // One extra '#' after the expected length shows whether an encoder wrote past Base64Len.
    std::string wide(want.size() + 1, '#'), scalar(want.size() + 1, '#');
    EncodeBase64(in, wide.data());
    EncodeBase64Scalar(in, scalar.data());
    EXPECT_EQ(wide, want + "#") << in.size();  // nothing written past the end
    EXPECT_EQ(scalar, want + "#") << in.size();
  };
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n = 0; n <= 100; ++n) check(std::string_view(data).substr(offset, n));
    // Subtracting offset % 3 varies the tail: offsets 0, 1 and 2 give 65536, 65535 and 65534
    // bytes, which leave 1, 0 and 2 bytes after the last full group.
    check(std::string_view(data).substr(offset, (64 << 10) - offset % 3));
  }
  EXPECT_EQ(Base64(data), ReferenceBase64(data));
}

TEST(RawURLBase64, DecodesAsGoReadsIt) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"eyJhIjoxfQ", "{\"a\":1}"},
      {"eyJh\r\nIjoxfQ", "{\"a\":1}"},  // line breaks skipped
      {"-_8", "\xfb\xff"},
      {"-_9", "\xfb\xff"},             // unused low bits not checked
      {"+/8", std::nullopt},           // the standard alphabet's two characters
      {"eyJhIjoxfQ==", std::nullopt},  // no padding
      {"eyJhI", std::nullopt},         // one character left over
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeRawURLBase64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tav::base
