/*
 * Checks NormalizeNuGet's normal forms and error messages over valid and malformed texts. Also
 * checks the sign of CompareNuGet on pairs in both orders, including numbers beyond 64 bits and
 * pre-releases differing only in case.
 */
#include "version/nuget.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

// Turns a result into one string, so successes and errors share the want column.
std::string Text(const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }

TEST(NuGetVersion, NormalFormsAndRefusals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.0", "1.0.0"},
      {"1.0.0.0", "1.0.0"},
      {"01.2.3.4", "1.2.3.4"},
      {"1.0.0-Beta.1+build", "1.0.0-beta.1"},
      {"  2.1 ", "2.1.0"},
      {"1.0.0-rc-1.x-2", "1.0.0-rc-1.x-2"},
      {"123456789012345678901234.0", "123456789012345678901234.0.0"},
      {"1.2.3.4.5", "error: \"1.2.3.4.5\" is not a NuGet version"},
      {"1.a.0", "error: \"1.a.0\" is not a NuGet version"},
      {"1..0", "error: \"1..0\" is not a NuGet version"},
      {"", "error: \"\" is not a NuGet version"},
      {"+meta", "error: \"+meta\" is not a NuGet version"},
      {"-beta", "error: \"-beta\" is not a NuGet version"},
      {"1.0.", "error: \"1.0.\" is not a NuGet version"},
      {"1.0.0-", "error: \"1.0.0-\" is not a NuGet version: empty pre-release label"},
      {"1.0.0-+x", "error: \"1.0.0-+x\" is not a NuGet version: empty pre-release label"},
      {"1.0.0-a_b", "error: \"1.0.0-a_b\" is not a NuGet version: bad pre-release label"},
      {"1.0.0-a..b", "error: \"1.0.0-a..b\" is not a NuGet version: bad pre-release label"},
      {" 1.0.0-é ", "error: \" 1.0.0-é \" is not a NuGet version: bad pre-release label"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(NormalizeNuGet(c.in)), c.want) << c.in;
}

// Pairs with twenty-digit numbers exercise comparison by length and digits, which no 64-bit
// conversion could hold.
TEST(NuGetVersion, Order) {
  struct Case {
    std::string a, b;
    int want;  // sign of CompareNuGet(a, b)
  } cases[] = {
      {"1.0.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-BETA", "1.0.0-beta", 0},
      {"1.0.0-b", "1.0.0-A", 1},
      {"1.0.0-007", "1.0.0-7", 0},
      {"1.2", "1.10", -1},
      {"1.0.0.1", "1.0.0", 1},
      {"99999999999999999999.0", "99999999999999999998.9", 1},
      {"18446744073709551616.0", "18446744073709551615.0", 1},
      {"2.0.0-rc.1", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseNuGet(c.a), b = ParseNuGet(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    int got = CompareNuGet(*a, *b);
    // (got > 0) - (got < 0) reduces any result to its sign before comparing with want.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    // The reversed comparison must give the opposite sign.
    int back = CompareNuGet(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tav::version
