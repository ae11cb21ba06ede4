/*
 * Checks Format::PlanSetup against a table: each row either yields four planned .pypirc mutations
 * carrying the expected URL and token, or fails with exactly the expected message.
 */
#include "format/pypi/pypi.h"

#include <gtest/gtest.h>

namespace tav::pypi {
namespace {

// The URL is the registry, then the owner percent-encoded ("team a" becomes "team%20a"), then the
// repo, and a trailing "/" on the registry is not doubled. Repo names refuse "/" and a leading
// ".". When both the user and the token hold a line break, the user's message is the one reported.
TEST(PyPIPlan, UploadURLAndRefusals) {
  struct Case {
    std::string repo, registry, owner, user, token, want;  // want: the URL or the message
  };
  const std::string bad_repo = "is not a repository name (letters, digits, '.', '_' and '-')";
  const Case cases[] = {
      {"py", "https://r/", "team a", "alice", "tok", "https://r/team%20a/py"},
      {"a.b_c-1", "https://r", "", "alice", "tok", "https://r/a.b_c-1"},
      {"", "https://r", "", "alice", "",
       "pypi setup needs --repo: the repository name is part of the URL that twine "
       "uploads to"},
      {"a/b", "https://r", "", "alice", "tok", "--repo \"a/b\" " + bad_repo},
      {".x", "https://r", "", "alice", "tok", "--repo \".x\" " + bad_repo},
      {"py", "///", "", "alice", "tok", "the profile has no registry URL; run 'tav profile doctor'"},
      {"py", "https://r", "", "alice", "", "pypi setup has no token to write (internal error)"},
      {"py", "https://r", "", "", "tok", "pypi setup needs the account name of the token (internal error)"},
      {"py", "https://r", "", "al\nice", "tok\n",
       "the account name of the token contains a control character and cannot be written safely"},
      {"py", "https://r", "", "alice", "tok\n",
       "the token contains a control character (a line break, for example) and cannot be written safely; check "
       "TAVRIN_TOKEN"},
  };
  for (const auto& c : cases) {
    format::SetupRequest req{.Scope = "user",
                             .Root = "/h",
                             .File = "/h/.pypirc",
                             .Repo = c.repo,
                             .RegistryURL = c.registry,
                             .Owner = c.owner,
                             .Token = c.token,
                             .TokenEnv = "TAVRIN_TOKEN",
                             .TokenEmbedded = true,
                             .Username = c.user};
    auto plan = Format().PlanSetup(base::Context(), req);
    if (!plan.ok()) {
      EXPECT_EQ(plan.error().Message(), c.want);
      continue;
    }
    ASSERT_EQ(plan->Files.size(), 1u);
    const auto& m = plan->Files[0].Mutations;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].String(), "append distutils/index-servers");
    // m[1] is the repository Set and m[3] the password Set, following the order in which PlanSetup
    // pushes them.
    EXPECT_EQ(m[1].Value, c.want);
    EXPECT_EQ(m[3].Value, c.token);
  }
}

}  // namespace
}  // namespace tav::pypi
