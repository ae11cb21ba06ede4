#include "version/rubygems.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

TEST(GemVersions, RubyGemsOrder) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.0", "1.0.0", 0},        {"1.0.a", "1.0", -1},
      {"1.0.a", "1.0.0", -1},     {"1.0.b", "1.0.a", 1},
      {"1.0.10", "1.0.9", 1},     {"2.0.0.rc1", "2.0.0.beta2", 1},  // rc sorts after beta
      {"2.0.0.rc1", "2.0.0", -1}, {"1.0.0.rc.0", "1.0.rc", 0},
      {"1.a", "1.0.a", 0},     // the zeros before the first word go
      {"1.0.A", "1.0.a", -1},  // byte order: upper case first
      {"01.002", "1.2", 0},       {"1.99999999999999999999", "1.100000000000000000000", -1},  // any length of digits
      {"3.0.8", "3.0.8", 0},      {"0", "0.0.0", 0},
      {"1.2-3", "1.2.3", 0},  // other characters only separate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareGemVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareGemVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  auto segs = ParseGemVersion("1.0.0.rc.0");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].num, "1");
  EXPECT_TRUE(segs[1].isWord);
  EXPECT_EQ(segs[1].word, "rc");
  EXPECT_EQ(CompareGemDigits("10", "9"), 1);
  EXPECT_EQ(CompareGemDigits("12", "13"), -1);
}

TEST(GemVersions, Shape) {
  EXPECT_TRUE(IsGemVersion("2.0.0.rc1"));
  EXPECT_FALSE(IsGemVersion("1.2-rc"));
  EXPECT_FALSE(IsGemVersion("v1"));
}

}  // namespace
}  // namespace tav::version
