#include "base/strings.h"

#include <gtest/gtest.h>

namespace tav::base {
namespace {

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
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripControl(c.in), c.want) << c.in;
    EXPECT_EQ(StripControlKeepLines(c.in), c.want_lines) << c.in;
    std::string appended = "row\t";
    AppendStripControl(appended, c.in);
    EXPECT_EQ(appended, "row\t" + c.want) << c.in;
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

TEST(EscapeHTML, EveryMarkupCharacter) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x?a=1&b='2'">)"), "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  EXPECT_EQ(EscapeHTML("plain text, ünïcode"), "plain text, ünïcode");
}

}  // namespace
}  // namespace tav::base
