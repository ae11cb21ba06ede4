// The edition of an unknown host is asked once and remembered in its profile.
#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "panel/panel.h"

namespace tav {
namespace {

// No flag names the host or its edition: each run passes --hostname itself.
class Probe : public e2e::PanelTest {};

TEST_P(Probe, DetectsTheEditionOnceAndStoresItInTheProfile) {
  Start();
  panel::Panel& p = p_;
  std::string edition(panel::EditionName(GetParam()));
  std::string host = p.HostPort();
  // A profile exists, without a product: the name alone cannot tell.
  home_.Write("cfg/hosts.yml", host + ":\n  api_url: " + p.BaseURL() + "\n  registry_url: " + p.BaseURL() + "\n");

  auto first = TavBare({"config", "get", "product", "--hostname", host});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, edition + "\n");
  std::string name = GetParam() == panel::Edition::kCloud ? "Tavrin Cloud" : "Tavrin OS";
  EXPECT_EQ(first.err.rfind("Detected " + name + " at " + p.BaseURL() + ": ", 0), 0u) << first.err;
  EXPECT_NE(home_.Read("cfg/hosts.yml").find("product: " + edition), std::string::npos) << home_.Read("cfg/hosts.yml");
  std::size_t asked = p.Requests().size();
  EXPECT_GT(asked, 0u);

  // Later commands read the profile and ask nothing.
  auto second = TavBare({"config", "get", "product", "--hostname", host});
  EXPECT_EQ(second.out, edition + "\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(p.Requests().size(), asked);
  // A flag names the edition: no probe either.
  auto flag = TavBare({"config", "get", "product", "--hostname", "other.example.invalid", "--type", "os"});
  EXPECT_EQ(flag.out, "os\n");
  EXPECT_EQ(flag.err, "");
}

INSTANTIATE_TEST_SUITE_P(Editions, Probe, e2e::kEditions, e2e::EditionName);

class ProbeFailure : public e2e::HomeTest {};

TEST_F(ProbeFailure, AnUnreachableHostIsAWarningAndTheNameStands) {
  // A port that nothing listens on.
  auto r = Tav({"config", "get", "product", "--hostname", "127.0.0.1:9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "os\n");
  EXPECT_EQ(r.err.rfind("warning: could not tell whether 127.0.0.1:9 is Tavrin OS or Tavrin Cloud (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("tav treats it as Tavrin OS from its name."), std::string::npos);
}

}  // namespace
}  // namespace tav
