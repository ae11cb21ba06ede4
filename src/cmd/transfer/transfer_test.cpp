/*
 * Tests two helpers of the transfer command. RepositoryURL joins a profile's registry URL, an
 * optional owner and a repository name into one URL, or returns an error. CheckRepoFlag checks the
 * --repo value. Each RepositoryURL case pairs a profile with either the expected URL or the
 * expected error text and exit code.
 */
#include "cmd/transfer/transfer.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::transfer {
namespace {

// Only the edition, registry URL and owner vary between cases, so host and API URL are fixed. For
// the owner, nullopt means unknown and an empty string means pinned to no owner, as the two cloud
// cases show.
config::Resolved profile(std::string product, std::string registry, std::optional<std::string> owner) {
  config::Resolved r;
  r.Hostname = "tavrin.example";
  r.Product = std::move(product);
  r.APIURL = "https://tavrin.example/api";
  r.RegistryURL = std::move(registry);
  r.Owner = std::move(owner);
  return r;
}

// The one place where the repository URL is built: every format appends its
// route to it as it is, so what it lets through is what they send to.
TEST(RepositoryURL, BuildsOneNormalFormOrRefuses) {
  // With exit_code 0, want holds the URL that must be built. Otherwise want holds the error
  // message, and errs::ExitCode must return exit_code, such as 2 for a refused segment and 1 for a
  // registry URL without a host.
  struct Case {
    std::string what;
    config::Resolved profile;
    std::string repo;
    std::string want;  // the URL, or the error's text
    int exit_code;     // 0 when the URL is built
  } cases[] = {
      {"os", profile("os", "https://r.example", std::nullopt), "libs", "https://r.example/libs", 0},
      {"trailing slashes go", profile("os", "https://r.example/base//", std::nullopt), "libs",
       "https://r.example/base/libs", 0},
      {"an owner on either edition", profile("os", "https://r.example/", "acme"), "libs", "https://r.example/acme/libs",
       0},
      {"cloud with its owner", profile("cloud", "https://r.example", "acme"), "libs", "https://r.example/acme/libs", 0},
      {"cloud pinned without owner", profile("cloud", "https://r.example", ""), "libs", "https://r.example/libs", 0},
      {"segments are escaped", profile("os", "https://r.example", std::nullopt), "a b", "https://r.example/a%20b", 0},
      {"cloud owner unknown", profile("cloud", "https://r.example", std::nullopt), "libs",
       "the owner of this Tavrin Cloud profile is not known; pass --owner <name> (or --owner= for a custom domain)", 2},
      {"a refused segment", profile("os", "https://r.example", std::nullopt), "..",
       "invalid path segment \"..\": it holds a \"..\" part, which would leave the route and which the server counts "
       "as a path traversal probe",
       2},
      {"no host", profile("os", "https:///nohost", std::nullopt), "libs",
       "the registry URL \"https:///nohost\" of the profile is not a valid URL; fix it with --registry-url", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = RepositoryURL(c.repo, c.profile);
    if (c.exit_code == 0) {
      // The streamed message shows why a case expected to succeed was refused.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // On an unexpected success, the streamed value prints the URL that was built.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(got.error()), c.exit_code);
  }
}

// An empty error means the flag is accepted. The second argument is the verb put into the message
// for an empty flag, as "download from" shows. Both refusals must carry exit code 2.
TEST(CheckRepoFlag, NamesWhatToTypeInstead) {
  EXPECT_FALSE(CheckRepoFlag("libs", "upload to"));
  base::Error none = CheckRepoFlag("", "download from");
  EXPECT_EQ(none.Message(), "--repo is required: name the repository to download from");
  EXPECT_EQ(errs::ExitCode(none), 2);
  // A slash marks the owner/name form, which is refused with the same text that
  // cmdutil::RepoNameOnly produces.
  base::Error owner = CheckRepoFlag("acme/libs", "upload to");
  EXPECT_EQ(owner.Message(),
            "--repo takes the repository name only (got \"acme/libs\"); on Tavrin Cloud the owner comes from the "
            "profile, set it with --owner");
  EXPECT_EQ(errs::ExitCode(owner), 2);
}

}  // namespace
}  // namespace tav::transfer
