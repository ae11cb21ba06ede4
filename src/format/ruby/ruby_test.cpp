/*
 * Checks the Ruby setup plan for a user-scope request with an embedded token. The test covers the
 * one YAML mutation under ":tavrin", its Basic value, the two secrets, the four manual steps and
 * their quoting, and that no step leaks the raw token.
 */
#include "format/ruby/ruby.h"

#include <gtest/gtest.h>

namespace tav::ruby {
namespace {

TEST(RubyPlan, CredentialSecretsAndSteps) {
  format::SetupRequest req{.Scope = "user",
                           .Root = "/h",
                           .File = "/h/.gem/credentials",
                           .Repo = "",
                           .RegistryURL = "https://r.example/",
                           .Token = "tok-123456",
                           .TokenEnv = "TAVRIN_TOKEN",
                           .TokenEmbedded = true,
                           .Username = "alice"};
  auto plan = Format().PlanSetup(base::Context(), req);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const std::string b64 = "YWxpY2U6dG9rLTEyMzQ1Ng==";  // alice:tok-123456
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Files[0].Mutations[0].Path[0].Name, ":tavrin");
  EXPECT_EQ(plan->Files[0].Mutations[0].Value, "Basic " + b64);
  EXPECT_EQ(plan->Secrets, (std::vector<std::string>{b64, "Basic " + b64}));
  ASSERT_EQ(plan->Manual.size(), 4u);
  // With Repo empty, the URL in the steps carries the placeholder "<repo_name>".
  EXPECT_NE(plan->Manual[0].find("source \"https://r.example/<repo_name>\" do"), std::string::npos);
  // The URL is one shell word in the lines users paste.
  EXPECT_NE(plan->Manual[1].find("bundle config 'https://r.example/<repo_name>' alice:$TAVRIN_TOKEN"),
            std::string::npos);
  EXPECT_NE(plan->Manual[3].find("\"$TAVRIN_TOKEN\" | base64 | tr -d '\\n')\""), std::string::npos);
  // Every step refers to the token through $TAVRIN_TOKEN, never through its text.
  for (const auto& step : plan->Manual) EXPECT_EQ(step.find("tok-123456"), std::string::npos);
  EXPECT_FALSE(plan->Validate(req.Token));
}

}  // namespace
}  // namespace tav::ruby
