// The edition of an unknown host is asked once and remembered in its profile.
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

class Probe : public ::testing::TestWithParam<panel::Edition> {
 protected:
  testutil::RunResult Tav(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::TavPath());
    return testutil::Run({.argv = args, .env = {{"HOME", home_.path()}, {"TAVRIN_CONFIG_DIR", home_.Join("cfg")}}});
  }
  testutil::TempDir home_;
};

TEST_P(Probe, DetectsTheEditionOnceAndStoresItInTheProfile) {
  panel::Panel p;
  p.Start(GetParam());
  std::string edition(panel::EditionName(GetParam()));
  std::string host = p.HostPort();
  // A profile exists, without a product: the name alone cannot tell.
  home_.Write("cfg/hosts.yml", host + ":\n  api_url: " + p.BaseURL() + "\n  registry_url: " + p.BaseURL() + "\n");

  auto first = Tav({"config", "get", "product", "--hostname", host});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, edition + "\n");
  std::string name = GetParam() == panel::Edition::kCloud ? "Tavrin Cloud" : "Tavrin OS";
  EXPECT_EQ(first.err.rfind("Detected " + name + " at " + p.BaseURL() + ": ", 0), 0u) << first.err;
  EXPECT_NE(home_.Read("cfg/hosts.yml").find("product: " + edition), std::string::npos) << home_.Read("cfg/hosts.yml");
  std::size_t asked = p.Requests().size();
  EXPECT_GT(asked, 0u);

  // Later commands read the profile and ask nothing.
  auto second = Tav({"config", "get", "product", "--hostname", host});
  EXPECT_EQ(second.out, edition + "\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(p.Requests().size(), asked);
  // A flag names the edition: no probe either.
  auto flag = Tav({"config", "get", "product", "--hostname", "other.example.invalid", "--type", "os"});
  EXPECT_EQ(flag.out, "os\n");
  EXPECT_EQ(flag.err, "");
}

INSTANTIATE_TEST_SUITE_P(Editions, Probe, ::testing::Values(panel::Edition::kOS, panel::Edition::kCloud),
                         [](const auto& info) { return std::string(panel::EditionName(info.param)); });

TEST(ProbeFailure, AnUnreachableHostIsAWarningAndTheNameStands) {
  testutil::TempDir home;
  // A port that nothing listens on.
  auto r = testutil::Run({.argv = {testutil::TavPath(), "config", "get", "product", "--hostname", "127.0.0.1:9"},
                          .env = {{"HOME", home.path()}, {"TAVRIN_CONFIG_DIR", home.Join("cfg")}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "os\n");
  EXPECT_EQ(r.err.rfind("warning: could not tell whether 127.0.0.1:9 is Tavrin OS or Tavrin Cloud (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("tav treats it as Tavrin OS from its name."), std::string::npos);
}

}  // namespace
}  // namespace tav
