/*
 * Tests Format::PlanSetup. A valid request yields one mutated settings file, with the server's
 * username path and the token passed through unchanged, plus one manual pom.xml step. Usernames
 * with a space or a quote are refused as usage errors.
 */
#include "format/maven/maven.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::maven {
namespace {

TEST(MavenPlan, ServerEntryAndPomStep) {
  format::SetupRequest req{.Scope = "user",
                           .Root = "/h",
                           .File = "/h/.m2/settings.xml",
                           .Repo = "",
                           .RegistryURL = "https://r//",
                           .Owner = "acme",
                           .Token = "${env.TAVRIN_TOKEN}",
                           .TokenEnv = "TAVRIN_TOKEN",
                           .Username = "alice"};
  auto plan = Format().PlanSetup(base::Context(), req);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(mergefile::String(plan->Files[0].Mutations[0].Path), "settings/servers/server[id=tavrin]/username");
  EXPECT_EQ(plan->Files[0].Mutations[1].Value, "${env.TAVRIN_TOKEN}");
  ASSERT_EQ(plan->Manual.size(), 1u);
  EXPECT_NE(plan->Manual[0].find("      <url>https://r/acme/<repo_name></url>\n"), std::string::npos)
      << plan->Manual[0];

  // The same request is reused with only the username changed, so each refusal must come from the
  // username check.
  for (std::string bad : {"a b", "a\"b"}) {
    req.Username = bad;
    auto refused = Format().PlanSetup(base::Context(), req);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::IsKind<errs::UsageError>(refused.error()));
  }
}

}  // namespace
}  // namespace tav::maven
