/*
 * Checks the Cargo parser's accepted and rejected forms and an ascending chain in both directions.
 * It then checks the release shape and compares every ordered pair of releases.
 */
#include "version/semver.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

TEST(CargoSemver, ParseAndOrder) {
  // The last patch is one past the largest 64-bit value, so the parse fails.
  for (std::string bad : {"1.2", "1.2.3.4", "1.2.3-", "v1.2.3", "1.2.-3", "+1.2.3", "1.2.18446744073709551616", ""}) {
    EXPECT_FALSE(ParseSemver(bad)) << bad;
  }
  // "rc..1" shows that ParseSemver accepts an empty identifier between dots.
  for (std::string good : {"01.2.3", "1.2.3+build", "1.2.3-rc..1", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(ParseSemver(good)) << good;
  }
  // Ascending.
  const std::vector<std::string> order = {"0.9.0-alpha",   "0.9.0",       "1.0.0-1",       "1.0.0-2",
                                          "1.0.0-10",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta.2",
                                          "1.0.0-beta.11", "1.0.0",       "1.0.1",         "1.10.0"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = ParseSemver(order[i]), b = ParseSemver(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Compare(*b), -1) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(b->Compare(*a), 1) << order[i + 1] << " > " << order[i];
  }
  // Build metadata is dropped before parsing, so the two compare equal.
  EXPECT_EQ(ParseSemver("1.0.0+a")->Compare(*ParseSemver("1.0.0+b")), 0);
  EXPECT_EQ(CompareSemverIdent("99999999999999999999", "a"), -1);  // too large for a number: bytes
}

TEST(ReleaseVersions, ValidForms) {
  for (const char* v : {"1.2.3", "0.0.0", "01.2.3", "1.0.0-rc.1", "1.0.0-alpha-b.2"}) EXPECT_TRUE(ValidRelease(v)) << v;
  for (const char* v : {"v1.2.3", "1.2", "1.2.3-", "1.2.3+b", "1.2.3-a_b", "dev", "", "1..3", "1.2.3.4"}) {
    EXPECT_FALSE(ValidRelease(v)) << v;
  }
}

TEST(ReleaseVersions, SemanticPrecedence) {
  const std::vector<std::string> ordered = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.9.0",        "1.10.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      // The list is strictly ascending, so the expected result is the sign of i - j, which is 0
      // only on the diagonal.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareReleases(ordered[i], ordered[j]), want) << ordered[i] << " vs " << ordered[j];
    }
  }
  EXPECT_EQ(CompareReleases("01.2.3", "1.2.3"), 0);
  // An invalid side gives 0 whatever the other side is, and build metadata is enough to make a
  // release invalid.
  EXPECT_EQ(CompareReleases("dev", "1.0.0"), 0);
  EXPECT_EQ(CompareReleases("1.0.0+build", "0.1.0"), 0);
  EXPECT_EQ(CompareReleases("18446744073709551616.0.0", "1.0.0"), 1);  // beyond 64 bits: a word
}

}  // namespace
}  // namespace tav::version
