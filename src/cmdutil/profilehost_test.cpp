/*
 * Checks ProfileHost against three stubbed Profile callbacks: a named profile gives its host, a
 * null profile gives an empty host, and an error comes back with its message unchanged.
 */
#include "cmdutil/profilehost.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tav::cmdutil {
namespace {

class namedProfile : public CurrentProfile {
 public:
  explicit namedProfile(std::string host) : host_(std::move(host)) {}
  std::string Host() const override { return host_; }
  bool IsCloud() const override { return false; }

 private:
  std::string host_;
};

TEST(ProfileHost, TheCurrentProfilesHostOrNoneOrItsError) {
  // A default-constructed Factory is enough here because the test replaces Profile, the only
  // service ProfileHost calls.
  Factory f;
  f.Profile = [] {
    return base::Result<std::shared_ptr<CurrentProfile>>(std::make_shared<namedProfile>("reg.example:8443"));
  };
  auto named = ProfileHost(f);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, "reg.example:8443");

  f.Profile = [] { return base::Result<std::shared_ptr<CurrentProfile>>(std::shared_ptr<CurrentProfile>()); };
  auto none = ProfileHost(f);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  f.Profile = [] { return base::Result<std::shared_ptr<CurrentProfile>>(base::Errorf("no config")); };
  auto failed = ProfileHost(f);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no config");
}

}  // namespace
}  // namespace tav::cmdutil
