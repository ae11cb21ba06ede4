/*
 * Checks that parsed Go versions compare as listed in both argument orders, that malformed texts
 * fail to parse, and that only pre-releases ending in a timestamp and a lowercase hash count as
 * pseudo-versions.
 */
#include "version/go.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

TEST(GoVersions, ParseAndOrder) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.0.0", "v1.0.0", 0},
      {"v1.0.0", "v1.0.1", -1},
      {"v1.10.0", "v1.9.0", 1},
      {"v2.0.0-rc.1", "v1.0.0", 1},
      {"v1.0.0", "v1.0.0-rc.1", 1},
      {"v1.0.0-rc.2", "v1.0.0-rc.10", -1},
      {"v1.0.0-1", "v1.0.0-a", -1},
      {"v1.0.0-a", "v1.0.0-a.1", -1},
      {"v1.0.0-alpha", "v1.0.0-beta", -1},
      {"v1.0.0+a", "v1.0.0+b", 0},
      {"v99999999999999999999.0.0", "v99999999999999999998.0.0", 1},
  };
  for (const auto& c : cases) {
    auto [a, oka] = ParseGoVersion(c.a);
    auto [b, okb] = ParseGoVersion(c.b);
    ASSERT_TRUE(oka && okb) << c.a << " " << c.b;
    EXPECT_EQ(CompareGoVersions(a, b), c.want) << c.a << " " << c.b;
    // Swapping the arguments must negate the result.
    EXPECT_EQ(CompareGoVersions(b, a), -c.want) << c.a << " " << c.b;
  }
  for (const char* no : {"1.0.0", "v1.2", "v01.0.0", "v1.0.0-", "v1.0.0-a..b", "v1.0.0+", "latest", "v1.0.0 "}) {
    EXPECT_FALSE(ParseGoVersion(no).second) << no;
  }
  EXPECT_TRUE(ParseGoVersion("v1.2.4-0.20240101120000-abcdef123456").first.pseudo);
  EXPECT_TRUE(ParseGoVersion("v0.0.0-20240101120000-abcdef123456").first.pseudo);
  EXPECT_TRUE(ParseGoVersion("v1.2.4-rc.1.0.20240101120000-abcdef123456").first.pseudo);
  EXPECT_FALSE(ParseGoVersion("v1.2.4-rc.1").first.pseudo);
  // Uppercase hex digits do not match the pseudo-version pattern.
  EXPECT_FALSE(ParseGoVersion("v1.2.4-20240101120000-ABCDEF123456").first.pseudo);
  EXPECT_EQ(CompareGoNumbers("007", "7"), 0);
  EXPECT_EQ(CompareGoIdent("", "0"), 1);  // an empty identifier is not numeric
}

}  // namespace
}  // namespace tav::version
