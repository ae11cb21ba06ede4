#include "cmdutil/safetext.h"

#include <gtest/gtest.h>

namespace tav::cmdutil {
namespace {

TEST(SafeText, ControlCharactersBecomeSpacesAndTheRestStays) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain id-42", "plain id-42"},
      {"a\x1b[2Jb", "a [2Jb"},
      {"line\r\nnext\t", "line  next "},
      {"del\x7f", "del "},
      {"csi\xc2\x9b"
       "31m",
       "csi 31m"},                                       // the C1 control sequence introducer
      {"nel\xc2\x85", "nel "},                           // C1 next line
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // é and a no-break space stay
      {"cut\xc2", "cut\xc2"},                            // a lone lead byte at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(SafeText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tav::cmdutil
