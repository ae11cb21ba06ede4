#include "json/scan.h"

#include <gtest/gtest.h>

#include "json/read.h"

#include <optional>
#include <ostream>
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
      EXPECT_EQ(PlainRunOfText(text.data(), text.size()), n);
      EXPECT_EQ(PlainRunOfTextHTML(text.data(), text.size()), n);
      for (size_t at = 0; at < n; ++at) {
        for (char special : specials) {
          std::string s = text;
          s[at] = special;
          // A second special after the first must not hide it.
          if (at + 3 < n) s[at + 3] = '"';
          EXPECT_EQ(PlainRun(s.data(), s.size()), PlainRunByBytes(s, false)) << n << " " << at << " " << int(special);
          EXPECT_EQ(PlainRunHTML(s.data(), s.size()), PlainRunByBytes(s, true))
              << n << " " << at << " " << int(special);
          EXPECT_EQ(PlainRunOfText(s.data(), s.size()), PlainRunByBytes(s, false))
              << n << " " << at << " " << int(special);
          EXPECT_EQ(PlainRunOfTextHTML(s.data(), s.size()), PlainRunByBytes(s, true))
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

// What a reading of one JSON text gives: the strings of an array, or the
// error.
struct Strings {
  std::vector<std::string> texts;
  std::string error;
  friend bool operator==(const Strings&, const Strings&) = default;
};

std::ostream& operator<<(std::ostream& os, const Strings& r) {
  for (const std::string& t : r.texts) os << "[" << t << "] ";
  return os << "/ " << r.error;
}

// The tree reader's reading of an array of strings.
Strings ByTree(std::string_view text) {
  Strings out;
  auto v = Parse(text);
  if (!v.ok()) {
    out.error = v.error().Message();
    return out;
  }
  for (const Value& e : v->Elements()) out.texts.push_back(e.String().value_or("(not text)"));
  return out;
}

// The Scanner's, each element by ReadString (view: by ReadStringView).
Strings ByScanner(std::string_view text, bool view) {
  Strings out;
  Scanner s(text);
  if (s.EnterArray()) {
    bool first = true;
    while (s.NextElement(first)) {
      std::string got, scratch;
      std::string_view seen;
      bool read = view ? s.ReadStringView(scratch, seen) : s.ReadString(got);
      if (!read) {
        if (s.ok()) out.texts.push_back("(not text)");
        continue;
      }
      out.texts.push_back(view ? std::string(seen) : got);
    }
  }
  s.Finish();
  if (s.Err()) return {{}, s.Err().Message()};
  return out;
}

// A string with an escape, a multi-byte sequence (valid or not) or a fault
// at every place, before, inside and after a sixteen-byte block, decodes to
// the tree reader's text, or fails with its error; the cursor ends right
// after the string, so the element after it reads too.
TEST(Scanner, TextIsDecodedAsTheTreeDecodesIt) {
  const std::vector<std::string> specials = {
      R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)", R"(\u0041)", R"(\u00e9)", R"(\u20AC)",
      R"(\u0000)", R"(\ud83d\ude00)", R"(\uD83D\uDE00)", R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", R"(\ud800\ud800)",
      R"(\udc00\ude00)", R"(\udbff\udfff)", R"(\ud800\\)", R"(\ud800\n)",
      // UTF-8: valid of every length, a lone continuation, a lead without
      // its continuations, overlong, a surrogate, past U+10FFFF, the C1 range
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\x80", "\xbf", "\xc3", "\xe2\x82",
      "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xff",
      "\xfe", "\xc2\x85", "\x7f",
      // the edges of each length's range, sequences side by side, a fault between two
      "\xc2\x80", "\xdf\xbf", "\xc1\xbf", "\xe0\xa0\x80", "\xe0\x9f\xbf", "\xed\x9f\xbf", "\xee\x80\x80",
      "\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      "\xc3\xa9\xff\xc3\xa9",
      // faults
      "\x01", "\x1f", std::string(1, '\0'), "\n", R"(\q)", R"(\x41)", R"(\U0041)", R"(\u12g4)", R"(\u12)", R"(\u)",
      R"(\ud800\u12g4)", "\\\xc3\xa9"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 34; ++at) {
      for (const std::string& after : {std::string("b"), std::string(18, 'b'), std::string(R"(\n)")}) {
        const std::string inside = std::string(at, 'a') + special + after;
        const std::string text = "[\"" + inside + "\",\"next\"]";
        const Strings want = ByTree(text);
        EXPECT_EQ(ByScanner(text, false), want) << text;
        EXPECT_EQ(ByScanner(text, true), want) << text;
      }
    }
  }
}

// A string cut short anywhere fails as the tree fails.
TEST(Scanner, TextCutShortFailsAsTheTreeFails) {
  const std::string text = R"(["plain words \"quoted\" \u00e9\ud83d\ude00 caf)"
                           "\xc3\xa9"
                           R"( \\ end of a longer text","x"])";
  ASSERT_EQ(ByScanner(text, false), ByTree(text));
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    EXPECT_EQ(ByScanner(cut, false), ByTree(cut)) << cut;
    EXPECT_EQ(ByScanner(cut, true), ByTree(cut)) << cut;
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
      // eight digits at a time: whole blocks, blocks and a rest, a block cut
      // by a fraction, an exponent or the end
      "12345678",
      "99999999",
      "10000000",
      "-12345678",
      "123456789",
      "1234567890123456",
      "12345678901234567",
      "-12345678901234567",
      "123456789012",
      "1234567.8",
      "12345678.5",
      "1234567e1",
      "123456789012345e1",
      "01234567",
      "1",
      "12",
      "123",
      "1234",
      "12345",
      "123456",
      "1234567",
      "-1234567",
      "123456789012345678",
      "1234567890123456789",
  };
  for (const std::string& number : numbers) {
    for (const char* after : {"", ",", "}", " ", "]", "x"}) {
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
