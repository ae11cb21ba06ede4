/*
 * These tests cover NuGet setup planning: which file gets the source and which gets the
 * credentials for each scope, and the exact message of each refusal.
 */
#include "format/nuget/nuget.h"

#include <gtest/gtest.h>

namespace tav::nuget {
namespace {

// This builds a valid baseline request. The user-scope File equals the path userFile computes from
// home "/h", and the project file lies under "/p".
format::SetupRequest request(std::string scope, std::string registry) {
  return {.Scope = scope,
          .Root = scope == "user" ? "/h" : "/p",
          .File = scope == "user" ? "/h/.nuget/NuGet/NuGet.Config" : "/p/nuget.config",
          .Repo = "nupkgs",
          .RegistryURL = std::move(registry),
          .Token = "%TAVRIN_TOKEN%",
          .TokenEnv = "TAVRIN_TOKEN",
          .Username = "alice"};
}

// The home lookup always returns the given text; "h" is used to reach the relative-path refusal.
Format withHome(std::string home) {
  return Format([home]() -> base::Result<std::string> { return home; });
}

TEST(NuGetPlan, CredentialsAlwaysGoToTheUserFile) {
  auto user = withHome("/h").PlanSetup(base::Context(), request("user", "https://r"));
  ASSERT_TRUE(user.ok()) << user.error().Message();
  ASSERT_EQ(user->Files.size(), 1u);
  // For user scope, all three mutations share one file.
  EXPECT_EQ(user->Files[0].Mutations.size(), 3u);  // source, user name, password

  auto project = withHome("/h").PlanSetup(base::Context(), request("project", "HTTP://r"));
  ASSERT_TRUE(project.ok()) << project.error().Message();
  ASSERT_EQ(project->Files.size(), 2u);
  EXPECT_EQ(project->Files[0].Path, "/p/nuget.config");
  EXPECT_EQ(project->Files[0].Mutations.size(), 2u);  // source and allowInsecureConnections
  EXPECT_EQ(project->Files[0].Mutations[1].Value, "true");
  EXPECT_EQ(project->Files[1].Path, "/h/.nuget/NuGet/NuGet.Config");

  // This refusal needs project scope, because only project scope calls userFile.
  auto relative = withHome("h").PlanSetup(base::Context(), request("project", "https://r"));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(),
            "the home directory \"h\" is not an absolute path; the NuGet credentials always go to the user's "
            "NuGet.Config, so set HOME and run again");
}

TEST(NuGetPlan, Refusals) {
  struct Case {
    std::function<void(format::SetupRequest&)> change;
    std::string want;
  };
  const std::string bad_repo = "is not a repository name (letters, digits, '.', '_' and '-')";
  // Each case changes one field of the valid baseline, so only that field can cause the refusal
  // being checked.
  const Case cases[] = {
      {[](auto& r) { r.Repo = ""; }, "nuget setup needs --repo: the repository name is part of the source URL"},
      {[](auto& r) { r.Repo = "-x"; }, "--repo \"-x\" " + bad_repo},
      {[](auto& r) { r.Repo = "a/b"; }, "--repo \"a/b\" " + bad_repo},
      {[](auto& r) { r.RegistryURL = "/"; }, "the profile has no registry URL; run 'tav profile doctor'"},
      {[](auto& r) { r.Username = "a\tb"; },
       "the account name of the token contains a control character and cannot be written safely"},
      {[](auto& r) { r.Token = "t\xc2\x85"; },
       "the token contains a control character (a line break, for example) and cannot be written safely; check "
       "TAVRIN_TOKEN"},
  };
  for (const auto& c : cases) {
    auto req = request("user", "https://r");
    c.change(req);
    auto plan = withHome("/h").PlanSetup(base::Context(), req);
    ASSERT_FALSE(plan.ok()) << c.want;
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  // This request should succeed: the owner containing a space is percent-encoded, the registry's
  // trailing slash is not doubled, and a user name of non-Latin letters is not taken for a control
  // character.
  auto owner = request("user", "https://r/");
  owner.Owner = "team a";
  owner.Username = "\xd0\x96";  // non-Latin letters are fine
  EXPECT_EQ(*sourceURL(owner), "https://r/team%20a/nupkgs/v3/index.json");
  EXPECT_TRUE(withHome("/h").PlanSetup(base::Context(), owner).ok());
}

}  // namespace
}  // namespace tav::nuget
