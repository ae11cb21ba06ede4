/*
 * Tests PlanSetup of the Go format through the SetupRequest that request() builds with fixed
 * values; a case can override the registry URL, owner and username. One test checks the successful
 * plans: the exact GOPROXY command, the .netrc line for https and the notice for http. The other
 * compares each refusal message word for word. It also checks that "," and "|" in the owner, the
 * repository or the registry URL come out percent-escaped in GOPROXY.
 */
#include "format/gomodule/gomodule.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tav::gomodule {
namespace {

format::SetupRequest request(std::string registry, std::string owner = "", std::string user = "alice") {
  return {.Scope = "user",
          .Root = "/h",
          .File = "/h/.netrc",
          .Repo = "mods",
          .RegistryURL = std::move(registry),
          .Owner = std::move(owner),
          .Token = "$TAVRIN_TOKEN",
          .TokenEnv = "TAVRIN_TOKEN",
          .Username = std::move(user)};
}

TEST(GoPlan, ProxyCommandAndSteps) {
  auto https = Format().PlanSetup(base::Context(), request("https://r.example:8443/", "team"));
  ASSERT_TRUE(https.ok()) << https.error().Message();
  ASSERT_EQ(https->Commands.size(), 1u);
  // With owner "team" and repository "mods" the URL is <registry>/team/mods. The port stays both
  // in the URL and in the .netrc machine name checked below.
  EXPECT_EQ(https->Commands[0].String(), "go env -w GOPROXY=https://r.example:8443/team/mods,off");
  ASSERT_EQ(https->Manual.size(), 2u);
  EXPECT_NE(https->Manual[0].find("grep -q 'machine r.example:8443 ' ~/.netrc 2>/dev/null || { printf 'machine "
                                  "r.example:8443 login alice password %s\\n' \"${TAVRIN_TOKEN:?set TAVRIN_TOKEN "
                                  "first}\" >> ~/.netrc && chmod 600 ~/.netrc; }\n"),
            std::string::npos)
      << https->Manual[0];
  EXPECT_TRUE(base::HasPrefix(https->Manual[1], "Tavrin has no checksum database"));
  EXPECT_TRUE(https->Files.empty());

  // An empty username is accepted here because only the https branch asks for one.
  auto http = Format().PlanSetup(base::Context(), request("http://r.example", "", ""));
  ASSERT_TRUE(http.ok());
  EXPECT_TRUE(base::HasPrefix(http->Manual[0], "The registry of this profile is not https."));
}

TEST(GoPlan, Refusals) {
  struct Case {
    format::SetupRequest req;
    std::string want;
  };
  auto embedded = request("https://r");
  embedded.TokenEmbedded = true;
  auto no_repo = request("https://r");
  no_repo.Repo.clear();
  // Each case is built to fail at one check only. For example, the embedded case has a repository,
  // a host and a username, so only its flag can refuse it.
  const Case cases[] = {
      {no_repo, "go setup needs --repo <repository-name>: the client file holds the URL of the repository"},
      {embedded,
       "go setup has no file that takes the plain token, so --embed-token has no effect; the token is read from "
       "$TAVRIN_TOKEN through ~/.netrc (see the manual step), drop --embed-token"},
      {request("/just/a/path"), "the registry URL \"/just/a/path\" of the profile has no host; fix the profile"},
      {request("https://r", "", "a b"),
       "the account name of the token has a character outside letters, digits and . _ @ + - and cannot be written "
       "safely into a client file or a shell command"},
      {request("https://r", "", ""), "go setup needs the account name of the token (internal error)"},
  };
  for (const auto& c : cases) {
    auto plan = Format().PlanSetup(base::Context(), c.req);
    ASSERT_FALSE(plan.ok()) << c.want;
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  // A "," in a name can never add a proxy to GOPROXY.
  auto comma = request("https://r", "a,direct");
  comma.Repo = "m|off";
  auto plan = Format().PlanSetup(base::Context(), comma);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Commands[0].Args[2], "GOPROXY=https://r/a%2Cdirect/m%7Coff,off");
  // Nor one in the registry URL of the profile.
  plan = Format().PlanSetup(base::Context(), request("https://r/x,direct|y", ""));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Commands[0].Args[2], "GOPROXY=https://r/x%2Cdirect%7Cy/mods,off");
}

}  // namespace
}  // namespace tav::gomodule
