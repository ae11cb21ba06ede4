/*
 * Table test of the npm format's setup plan. For each registry URL, owner and scope, it checks one
 * of two outcomes. Either the one client file gets its two mutations, the registry line and the
 * auth-token key, or the plan fails with a usage error. A last request with no repository checks
 * the message asking for --repo.
 */
#include "format/npm/npm.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::npm {
namespace {

TEST(NpmPlan, RegistryLineAndAuthKey) {
  struct Case {
    std::string registry, owner, scope;
    bool embedded;
    std::string want_registry, want_key;  // empty key: the plan fails with want_registry as the message
  };
  const Case cases[] = {
      {"https://r.example", "acme", "user", false, "https://r.example/acme/web/", "//r.example/acme/web/:_authToken"},
      {"http://h:8080/prefix//", "", "user", false, "http://h:8080/prefix/web/", "//h:8080/prefix/web/:_authToken"},
      {"https://r.example", "", "project", false, "https://r.example/web/", "//r.example/web/:_authToken"},
      {"r.example/npm", "", "user", false,
       "the registry URL \"r.example/npm/web/\" of the profile is not a valid URL; check the registry URL of the "
       "profile",
       ""},
      {"https://r.example", "", "project", true,
       "npm setup does not write the plain token into a project .npmrc (/p/.npmrc): that file sits in the project "
       "directory and can be committed or published; drop --embed-token to write the ${TAVRIN_TOKEN} reference, or "
       "use --scope user",
       ""},
  };
  for (const auto& c : cases) {
    format::SetupRequest req{.Scope = c.scope,
                             .Root = "/p",
                             .File = "/p/.npmrc",
                             .Repo = "web",
                             .RegistryURL = c.registry,
                             .Owner = c.owner,
                             .Token = "${TAVRIN_TOKEN}",
                             .TokenEnv = "TAVRIN_TOKEN",
                             .TokenEmbedded = c.embedded};
    auto plan = Format().PlanSetup(base::Context(), req);
    // A failing case checks only the message and that the error is a UsageError, then moves to the
    // next case without looking at files.
    if (c.want_key.empty()) {
      ASSERT_FALSE(plan.ok()) << c.registry;
      EXPECT_EQ(plan.error().Message(), c.want_registry);
      EXPECT_TRUE(base::IsKind<errs::UsageError>(plan.error()));
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    // A successful plan writes exactly one file with two mutations: first the registry line, then
    // the auth key. The key's value is the token reference as given in req.Token. The plan also
    // has one manual step and no commands.
    ASSERT_EQ(plan->Files.size(), 1u);
    const auto& m = plan->Files[0].Mutations;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Value, c.want_registry);
    EXPECT_EQ(m[1].Path[0].Name, c.want_key);
    EXPECT_EQ(m[1].Value, "${TAVRIN_TOKEN}");
    EXPECT_EQ(plan->Manual.size(), 1u);
    EXPECT_TRUE(plan->Commands.empty());
  }
  // Only RegistryURL is set here, so the missing Repo is what the plan reports.
  auto no_repo = Format().PlanSetup(base::Context(), {.RegistryURL = "https://r"});
  EXPECT_EQ(no_repo.error().Message(),
            "npm setup needs --repo <repository-name>: the client file holds the URL of the repository");
}

}  // namespace
}  // namespace tav::npm
