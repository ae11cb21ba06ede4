/*
 * Tests Cloud, which runs its callback only when the factory's current profile reports a cloud
 * host. A fake CurrentProfile supplies a fixed host and cloud flag. The test swaps the factory's
 * Profile source between cases, and a shared counter shows whether the callback ran.
 */
#include "cmdutil/cloud.h"

#include <gtest/gtest.h>

namespace tav::cmdutil {
namespace {

class fakeProfile : public CurrentProfile {
 public:
  fakeProfile(std::string host, bool cloud) : host_(std::move(host)), cloud_(cloud) {}
  std::string Host() const override { return host_; }
  bool IsCloud() const override { return cloud_; }

 private:
  std::string host_;
  bool cloud_;
};

TEST(Cloud, RunsOnlyOnTavrinCloud) {
  Factory f;
  command::Command root;
  root.Use = "tav";
  auto* proxy = root.AddCommand(std::make_unique<command::Command>());
  proxy->Use = "proxy";
  int runs = 0;
  auto run = [&]() -> base::Result<int> { return ++runs; };

  f.Profile = [] {
    return base::Result<std::shared_ptr<CurrentProfile>>(std::make_shared<fakeProfile>("c.example", true));
  };
  auto on_cloud = Cloud<int>(f, *proxy, run);
  ASSERT_TRUE(on_cloud.ok());
  EXPECT_EQ(runs, 1);

  f.Profile = [] {
    return base::Result<std::shared_ptr<CurrentProfile>>(std::make_shared<fakeProfile>("os.example", false));
  };
  // On a self-hosted profile the guard returns a not-supported error with exit code 2, and the
  // counter stays at 1, so run was not called.
  auto on_os = Cloud<int>(f, *proxy, run);
  ASSERT_FALSE(on_os.ok());
  EXPECT_EQ(on_os.error().Message(),
            "`tav proxy` is only available on Tavrin Cloud; current profile 'os.example' is self-hosted (OS)");
  EXPECT_EQ(errs::ExitCode(on_os.error()), 2);
  EXPECT_EQ(runs, 1);

  // Without any Profile source, Cloud fails with an internal error before it looks at a profile.
  f.Profile = nullptr;
  EXPECT_EQ(Cloud<int>(f, *proxy, run).error().Message(), "internal error: the factory has no profile source");
}

}  // namespace
}  // namespace tav::cmdutil
