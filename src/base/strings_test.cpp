#include "base/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::base {
namespace {

// PutStripControl's text for in, read from a buffer of exactly in's size
// and written into one of exactly the room it asks for, so that a byte read
// or written beyond either fails under ASan.
std::string Put(std::string_view in) {
  auto text = std::make_unique<char[]>(in.size());
  std::copy(in.begin(), in.end(), text.get());
  auto room = std::make_unique<char[]>(3 * in.size());
  char* end = PutStripControl(room.get(), std::string_view(text.get(), in.size()));
  return std::string(room.get(), end);
}

// The one filter for outside text on a terminal: C0, DEL and C1 controls
// become spaces, invalid bytes become U+FFFD, everything else stays.
TEST(StripControl, Table) {
  struct Case {
    std::string in, want, want_lines;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text", "plain text"},
      {"a\nb\tc\rd", "a b c d", "a\nb\tc d"},
      {"\x1b]0;title\x07", " ]0;title ", " ]0;title "},
      {"del\x7f", "del ", "del "},
      {"csi \xc2\x9b"
       "2J nel \xc2\x85 end \xc2\x80",
       "csi  2J nel   end  ", "csi  2J nel   end  "},
      {"lone \x9b byte", "lone \xef\xbf\xbd byte", "lone \xef\xbf\xbd byte"},
      {"latin1 caf\xe9", "latin1 caf\xef\xbf\xbd", "latin1 caf\xef\xbf\xbd"},
      {"kept \xc2\xa0 \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x94\x91", "kept \xc2\xa0 \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x94\x91",
       "kept \xc2\xa0 \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x94\x91"},
      {std::string("nul\0x", 5), "nul x", "nul x"},
      {" ~\x1f!\x7f", " ~ ! ", " ~ ! "},
      {"a\nb\x1b[0m\x7f\tc\u0085d\u00e9", "a b [0m  c d\u00e9", "a\nb [0m \tc d\u00e9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripControl(c.in), c.want) << c.in;
    EXPECT_EQ(StripControlKeepLines(c.in), c.want_lines) << c.in;
    std::string appended = "row\t";
    AppendStripControl(appended, c.in);
    EXPECT_EQ(appended, "row\t" + c.want) << c.in;
    EXPECT_EQ(Put(c.in), c.want) << c.in;
  }
  // The most a text can grow: every byte invalid, each written as the
  // three bytes of U+FFFD.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string want;
    for (std::size_t i = 0; i < n; ++i) want += "\xef\xbf\xbd";
    EXPECT_EQ(Put(std::string(n, '\xff')), want) << n;
  }
}

// Printable runs are found eight bytes at a time: a byte to filter is
// found at every place within and across those words, with printable bytes
// on both sides.
TEST(StripControl, EveryPlaceInARun) {
  struct Case {
    std::string bad, want;
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), " "}, {"\x1f", " "}, {"\x7f", " "}, {"\xc2\x85", " "}, {"\xff", "\xef\xbf\xbd"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + c.bad + std::string(20 - at, '~');
      std::string want = std::string(at, 'a') + c.want + std::string(20 - at, '~');
      EXPECT_EQ(StripControl(text), want) << "at " << at << ": " << text;
    }
  }
}

// A byte or character of each kind the filter tells apart, and what it
// becomes.
struct ByteClass {
  std::string in, want;
};
const std::vector<ByteClass>& ByteClasses() {
  static const std::vector<ByteClass> classes = {
      {std::string(1, '\0'), " "},
      {"\x1f", " "},
      {" ", " "},
      {"~", "~"},
      {"\x7f", " "},
      {"\x80", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc2\x80", " "},
      {"\xc2\x9f", " "},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x80\xa6", "\xe2\x80\xa6"},
      {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xdf\xbf", "\xdf\xbf"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc3\xc3", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xe0\x9f\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xee\x80\x80", "\xee\x80\x80"},
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},
      {"\xe2\x80\x8b\xc2\xad", "\xe2\x80\x8b\xc2\xad"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  return classes;
}

// Printable runs are found sixteen bytes at a time, and texts shorter than
// that and the ends of longer ones in loads that overlap: every byte class,
// at every place of texts of every length across two blocks, is filtered
// the same. The kept edges of the printable range (space, '~') and the
// first bytes on either side of them are among the classes.
TEST(StripControl, EveryPlaceInTextsOfEveryLength) {
  const std::vector<ByteClass>& classes = ByteClasses();
  // Printable filler that differs from byte to byte, so a byte copied from
  // the wrong place shows.
  auto filler = [](std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(' ' + (from + i) % 95));
    return out;
  };
  for (const auto& c : classes) {
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        // One byte of the class at `at`, and a second one further on when
        // there is room: the run after a filtered byte is found again.
        std::string in = filler(0, at) + c.in + filler(at, len - at);
        std::string want = filler(0, at) + c.want + filler(at, len - at);
        std::string got = "|";
        AppendStripControl(got, in);
        ASSERT_EQ(got, "|" + want) << "length " << len << ", at " << at << ": " << c.in;
        ASSERT_EQ(Put(in), want) << "length " << len << ", at " << at << ": " << c.in;
        if (at + 3 <= len) {
          std::string twice = filler(0, at) + c.in + filler(at, 3) + c.in + filler(at + 3, len - at - 3);
          std::string want_twice = filler(0, at) + c.want + filler(at, 3) + c.want + filler(at + 3, len - at - 3);
          ASSERT_EQ(StripControl(twice), want_twice) << "length " << len << ", at " << at << " twice: " << c.in;
        }
      }
    }
  }
}

// Runs go on over the characters beyond ASCII that are kept: every kind
// right after every other, with and without printable bytes between and
// around them, comes out as the two kinds filtered alone.
TEST(StripControl, EveryKindNextToEveryOther) {
  for (const auto& a : ByteClasses()) {
    for (const auto& b : ByteClasses()) {
      // The cut sequence and a continuation byte after it are one
      // character, not two kinds.
      auto joins = [](const ByteClass& cut, const ByteClass& next) {
        return (cut.in == "\xe2\x82" || cut.in == "\xc3" || cut.in == "\xc3\xc3") &&
               (static_cast<unsigned char>(next.in[0]) & 0xc0) == 0x80;
      };
      if (joins(a, b) || joins(b, a)) continue;
      for (const std::string& around : {std::string(), std::string("x"), std::string(17, 'y')}) {
        std::string in = around + a.in + b.in + around + a.in + around + b.in + around;
        std::string want = around + a.want + b.want + around + a.want + around + b.want + around;
        EXPECT_EQ(StripControl(in), want) << a.in << " then " << b.in;
        EXPECT_EQ(StripControlKeepLines(in), want) << a.in << " then " << b.in;
      }
    }
  }
}

// The filter reads no byte beyond its text: a text cut out of a longer one,
// at every place, inside characters and at every distance from the ends of
// the blocks it is read in, comes out as a copy of it on its own does.
TEST(StripControl, ReadsNothingBeyondItsText) {
  const std::string whole =
      "ab\xe2\x82\xac"
      "cd\xc3\xa9"
      "e\xf0\x9f\x94\x91"
      "fghijklmnopqrstuvw\xe6\x97\xa5"
      "xyz\x1b"
      "0123456789ABCDEF\xc2\x85"
      "GHIJKLMNOPQRSTUVWXYZ\xe2\x80\xa6";
  for (std::size_t len = 0; len <= whole.size(); ++len) {
    std::string_view cut(whole.data(), len);
    std::string alone(cut);
    std::string got, want;
    AppendStripControl(got, cut);
    AppendStripControl(want, alone);
    EXPECT_EQ(got, want) << "the first " << len << " bytes";
    EXPECT_EQ(Put(cut), want) << "the first " << len << " bytes";
    EXPECT_EQ(StripControlKeepLines(cut), StripControlKeepLines(alone)) << "the first " << len << " bytes";
  }
}

// Spaces as Go's unicode.IsSpace counts them go from both ends; any other
// character, an invalid byte included, stops the trimming.
TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\r\nvalue\r\n", "value"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8 x \xe2\x80\xa9", "x"},
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},
      {" \xff ", "\xff"},
      {"\xa0 x \xa0", "\xa0 x \xa0"},
      {"x \xc2", "x \xc2"},
      {"\x80x\x85", "\x80x\x85"},
      {"\x1f\x7f", "\x1f\x7f"},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  for (int b = 0; b < 0x80; ++b) {
    const std::string end(1, static_cast<char>(b));
    const bool space = b == ' ' || (b >= '\t' && b <= '\r');
    EXPECT_EQ(TrimSpace(end + "x" + end), space ? "x" : end + "x" + end) << b;
    EXPECT_EQ(TrimRightSpace(end + "x" + end), space ? end + "x" : end + "x" + end) << b;
  }
  EXPECT_EQ(TrimRightSpace(" usage:\n  tav \xc2\xa0\n\t\n"), " usage:\n  tav");
  EXPECT_EQ(TrimRightSpace("x \xc2"), "x \xc2");
}

// The control characters of unicode.IsControl (C0, DEL, C1), alone and
// with white space, at every place a caller meets them: ASCII, C1 written
// in UTF-8, the same code points as invalid single bytes (which are not
// controls), and the white space of other scripts.
TEST(HasControl, ControlsAndWhiteSpaceReadAsUTF8) {
  struct Case {
    std::string text;
    bool control, control_or_space;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"tvu-plain_token.1", false, false},
      {"line\nbreak", true, true},
      {"tab\there", true, true},
      {std::string("nul\0", 4), true, true},
      {"del\x7f", true, true},
      {"nel \xc2\x85", true, true},
      {"csi \xc2\x9b", true, true},
      {"last C1 \xc2\x9f", true, true},
      {"first after \xc2\xa0", false, true},  // a no-break space
      {"lone bytes \x85\x9b\xc2", false, true},
      {"lonebytes\x85\x9b\xc2", false, false},
      {"space inside", false, true},
      {"ideographic\xe3\x80\x80space", false, true},
      {"line\xe2\x80\xa8separator", false, true},
      {"\xd0\x96\xc3\xa9\xe2\x80\xa6", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasControl(c.text), c.control) << c.text;
    EXPECT_EQ(HasControlOrSpace(c.text), c.control_or_space) << c.text;
  }
  for (char32_t r = 0; r < 0x100; ++r)
    EXPECT_EQ(IsControl(r), r < 0x20 || (r >= 0x7f && r < 0xa0)) << static_cast<int>(r);
}

// Every text comes back as one word that a POSIX shell reads as the text
// itself: quoted even when plain, each single quote closed, escaped and
// reopened.
TEST(ShellQuote, Table) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"/a b/it's", R"('/a b/it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"$HOME `x` \\ \"q\"\n", "'$HOME `x` \\ \"q\"\n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.text), c.want) << c.text;
}

TEST(EscapeHTML, EveryMarkupCharacter) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x?a=1&b='2'">)"), "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  EXPECT_EQ(EscapeHTML("plain text, ünïcode"), "plain text, ünïcode");
}

// Exactly Go's twelve words; other spellings of a switch (yes, on, tRUE,
// blanks around a word) are no value, for the caller to refuse in its own
// words.
TEST(ParseBool, GoWordsOnly) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
      {"00", std::nullopt},
      {std::string("t\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBool(c.text), c.want) << "[" << c.text << "]";
}

}  // namespace
}  // namespace tav::base
