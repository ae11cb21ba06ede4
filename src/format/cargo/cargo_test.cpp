/*
 * Tests the setup side of the Cargo format: indexURL's URL or refusal for each kind of repository,
 * owner and registry input, and PlanSetup's refusals of a token that is not embedded or holds
 * control characters. When the token is usable, the tests check the one cargo login command the
 * plan holds. Each table case keeps a single expected string, and that string is either the built
 * value or the error message.
 */
#include "format/cargo/cargo.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::cargo {
namespace {

// Builds a user-scope request rooted at /h with the embedded token "tok" from TAVRIN_TOKEN, so
// that each case passes in only the fields it tests.
format::SetupRequest request(std::string repo, std::string registry, std::string owner = "") {
  return {.Scope = "user",
          .Root = "/h",
          .File = "/h/.cargo/config.toml",
          .Repo = std::move(repo),
          .RegistryURL = std::move(registry),
          .Owner = std::move(owner),
          .Token = "tok",
          .TokenEnv = "TAVRIN_TOKEN",
          .TokenEmbedded = true};
}

TEST(CargoIndexURL, BuildsOrRefuses) {
  struct Case {
    format::SetupRequest req;
    std::string want;
  };
  // This is the shared tail of the message for every name that breaks the repository rule: a
  // slash, a leading '-' or a leading '.'.
  const std::string bad_repo = "is not a repository name (letters, digits, '.', '_' and '-')";
  const Case cases[] = {
      {request("crates", "https://r///"), "sparse+https://r/crates/"},
      {request("crates", "https://r", "team a"), "sparse+https://r/team%20a/crates/"},
      {request("a.b_c-1", "https://r"), "sparse+https://r/a.b_c-1/"},
      {request("", "https://r"), "cargo setup needs --repo: the repository name is part of the index URL"},
      {request("my/repo", "https://r"), "--repo \"my/repo\" " + bad_repo},
      {request("-x", "https://r"), "--repo \"-x\" " + bad_repo},
      {request(".hidden", "https://r"), "--repo \".hidden\" " + bad_repo},
      {request("crates", "///"), "the profile has no registry URL; run 'tav profile doctor'"},
  };
  for (const auto& c : cases) {
    auto url = indexURL(c.req);
    EXPECT_EQ(url.ok() ? *url : url.error().Message(), c.want);
  }
}

TEST(CargoPlan, NeedsThePlainTokenWithoutControlCharacters) {
  auto missing = request("crates", "https://r");
  missing.TokenEmbedded = false;
  auto refused = Format().PlanSetup(base::Context(), missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "cargo setup stores the token with 'cargo login', which needs the plain token; pass --embed-token, or run "
            "'cargo login --registry tavrin' yourself");
  // The multi-byte sequence is refused with the same message as \n and \t, so the check is not
  // limited to ASCII control bytes.
  for (std::string bad : {"tok\n", "a\tb", "a\xc2\x85"}) {
    auto req = request("crates", "https://r");
    req.Token = bad;
    auto plan = Format().PlanSetup(base::Context(), req);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(),
              "the token contains a control character (a line break, for example) and cannot be written safely; "
              "check TAVRIN_TOKEN");
  }
  // A non-ASCII token with no control character is accepted and passed through byte for byte.
  auto req = request("crates", "https://r");
  req.Token = "t\xc3\xb6k";
  auto plan = Format().PlanSetup(base::Context(), req);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->Commands.size(), 1u);
  EXPECT_EQ(plan->Commands[0].String(), "cargo login --registry tavrin");
  // The token reaches cargo login on stdin with a trailing newline, so it is not part of the
  // command text that String() gives.
  EXPECT_EQ(plan->Commands[0].Stdin, "t\xc3\xb6k\n");
  EXPECT_EQ(plan->Commands[0].Dir, "/h");
  EXPECT_FALSE(plan->Validate(req.Token));
}

}  // namespace
}  // namespace tav::cargo
