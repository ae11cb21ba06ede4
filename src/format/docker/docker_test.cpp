/*
 * Checks that checkImage accepts names made of valid segments and refuses the others with a usage
 * error naming the image, while the empty name gets its own message.
 */
#include "format/docker/docker.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::docker {
namespace {

TEST(CheckImage, AcceptsAndRefuses) {
  for (const char* good : {"app", "team/app", "team/app-web", "a.b__c", "a--b", "a_b/c.d", "x1/2y"}) {
    EXPECT_FALSE(checkImage(good)) << good;
  }
  for (const char* bad : {"Team/app", "team//app", "/app", "app/", "app-", "a..b", "a___b", "_a", "a b", "a:b"}) {
    base::Error err = checkImage(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::As<errs::UsageError>(err)) << bad;
    EXPECT_NE(err.Message().find("invalid image name"), std::string::npos) << err.Message();
  }
  // The empty name is refused before any segment is checked, so its message differs.
  base::Error empty = checkImage("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "the image name is empty");
}

}  // namespace
}  // namespace tav::docker
