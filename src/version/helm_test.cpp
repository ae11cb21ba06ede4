#include "version/helm.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

TEST(HelmVersions, ParseAndNewer) {
  auto v = ParseHelmVersion("v1.2.3-rc.1+meta");
  EXPECT_TRUE(v.Parsed);
  EXPECT_EQ(v.Major, 1);
  EXPECT_EQ(v.Patch, 3);
  EXPECT_EQ(v.Prerelease, "rc.1");
  v = ParseHelmVersion("3.x.1-rc");
  EXPECT_FALSE(v.Parsed);
  EXPECT_EQ(v.Major, 3);
  EXPECT_EQ(v.Prerelease, "");
  EXPECT_FALSE(ParseHelmVersion("1.2.3.4").Parsed);
  EXPECT_EQ(ParseHelmVersion("1.2.3.4").Major, 0);
  EXPECT_TRUE(ParseHelmVersion("007").Parsed);
  EXPECT_FALSE(ParseHelmVersion("99999999999999999999").Parsed);
  EXPECT_TRUE(HelmNewer("1.0.0", "1.0.0-rc.1"));
  EXPECT_FALSE(HelmNewer("1.0.0", "1.0.0"));
}

// An unparsed version counts with the pre-releases: it is chosen only when the
// chart lists no release at all.
TEST(HelmVersions, Tier) {
  EXPECT_EQ(HelmTier("v1.2"), Tier::kRelease);
  EXPECT_EQ(HelmTier("1.2.3+build"), Tier::kRelease);
  EXPECT_EQ(HelmTier("1.2.3-rc.1"), Tier::kPrerelease);
  EXPECT_EQ(HelmTier("latest"), Tier::kPrerelease);
  EXPECT_EQ(HelmTier("1.2.3.4"), Tier::kPrerelease);
}

}  // namespace
}  // namespace tav::version
