#include "json/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tav::json {
namespace {

// The plain run by its definition, one byte at a time.
size_t PlainRunByBytes(std::string_view s, bool html) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (html && (c == '<' || c == '>' || c == '&')) break;
  }
  return i;
}

// Each special byte is found at every place of a run, in a whole block and
// in the bytes after the last one; the bytes beside the specials (space,
// DEL, '~') never stop a run.
TEST(PlainRun, StopsAtTheFirstSpecialByteWhereverItFalls) {
  const std::string specials = std::string("\"\\\x00\x01\x1f\x80\xc3\xff<>&", 11);
  const std::string plain = std::string(" ~\x7f!aZ09/", 9);
  for (size_t n = 0; n <= 40; ++n) {
    for (char filler : plain) {
      std::string text(n, filler);
      EXPECT_EQ(PlainRun(text.data(), text.size()), n);
      EXPECT_EQ(PlainRunHTML(text.data(), text.size()), n);
      for (size_t at = 0; at < n; ++at) {
        for (char special : specials) {
          std::string s = text;
          s[at] = special;
          // A second special after the first must not hide it.
          if (at + 3 < n) s[at + 3] = '"';
          EXPECT_EQ(PlainRun(s.data(), s.size()), PlainRunByBytes(s, false)) << n << " " << at << " " << int(special);
          EXPECT_EQ(PlainRunHTML(s.data(), s.size()), PlainRunByBytes(s, true))
              << n << " " << at << " " << int(special);
        }
      }
    }
  }
}

// Names are compared a word at a time: a difference at any place of a name
// of any length, in a whole word or in the words that overlap at its end,
// makes two names differ.
TEST(SameBytes, FindsADifferenceWhereverItFalls) {
  for (size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(scan_detail::SameBytes(a.data(), std::string(a).data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'K';
      EXPECT_FALSE(scan_detail::SameBytes(a.data(), b.data(), n)) << n << " " << at;
    }
  }
}

// A number read as it is met gives what its exact text gives, leaves the
// cursor where the text does, and fails as the text does.
TEST(Scanner, IntegersAreReadAsTheirTextReads) {
  const std::vector<std::string> numbers = {
      "0",
      "-0",
      "7",
      "-7",
      "42",
      "999999999999999999",
      "-999999999999999999",
      "1000000000000000000",
      "-1000000000000000000",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1.5",
      "2.0",
      "1e3",
      "1E3",
      "-1e400",
      "1e-400",
      "01",
      "-01",
      "00",
      "-",
      "-x",
      "1.",
      "1e",
      "1e+",
      "0.5e-1",
  };
  for (const std::string& number : numbers) {
    for (const std::string& after : {"", ",", "}", " ", "]", "x"}) {
      const std::string text = number + after;
      Scanner fused(text);
      std::optional<int64_t> got;
      Kind kind;
      const bool peeked = fused.Peek(kind);
      const bool read = peeked && fused.TakeInt64(got);

      Scanner plain(text);
      std::string_view raw;
      const bool read_raw = plain.ReadScalar(raw);
      std::optional<int64_t> want = read_raw ? NumberInt64(raw) : std::nullopt;

      EXPECT_EQ(read, read_raw) << text;
      EXPECT_EQ(got, want) << text;
      // The same text follows the number.
      fused.Finish();
      plain.Finish();
      EXPECT_EQ(fused.Err().Message(), plain.Err().Message()) << text;
    }
  }
}

}  // namespace
}  // namespace tav::json
