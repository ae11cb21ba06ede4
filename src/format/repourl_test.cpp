#include "format/repourl.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "errs/errs.h"

namespace tav::format {
namespace {

// The one builder of the address that setup writes into client files and
// that uploads and downloads append their routes to: one normal form, each
// name confined to its segment.
TEST(RepositoryURL, BuildsOneNormalFormOrRefuses) {
  const std::string traversal =
      "invalid path segment %q: it holds a \"..\" part, which would leave the route and which the server counts as "
      "a path traversal probe";
  struct Case {
    std::string what, registry, owner, repo;
    std::string want;  // the URL, or the error's text
    int exit_code;     // 0 when the URL is built
  } cases[] = {
      {"no owner", "https://r.example", "", "libs", "https://r.example/libs", 0},
      {"trailing slashes go", "https://r.example/base//", "acme", "libs", "https://r.example/base/acme/libs", 0},
      {"names are escaped segments", "http://127.0.0.1:5000/", "team a", "r?x#y",
       "http://127.0.0.1:5000/team%20a/r%3Fx%23y", 0},
      {"a slash stays inside its name", "https://r.example", "a/b", "c'd", "https://r.example/a%2Fb/c%27d", 0},
      {"a climbing repository", "https://r.example", "", "..", base::Sprintf(traversal, ".."), 2},
      {"an owner climbing once decoded", "https://r.example", "%2E%2E", "libs", base::Sprintf(traversal, "%2E%2E"), 2},
      {"an empty repository", "https://r.example", "acme", "", "invalid path segment \"\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = RepositoryURL(c.registry, c.owner, c.repo);
    if (c.exit_code == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(got.error()), c.exit_code);
  }
}

// The same URL short of the repository, under the same rules.
TEST(OwnerURL, IsTheRepositoryURLWithoutTheRepository) {
  EXPECT_EQ(*OwnerURL("https://r.example//", ""), "https://r.example");
  EXPECT_EQ(*OwnerURL("https://r.example/base/", "team a"), "https://r.example/base/team%20a");
  EXPECT_EQ(OwnerURL("https://r.example", "..").error().Message(),
            "invalid path segment \"..\": it holds a \"..\" part, which would leave the route and which the server "
            "counts as a path traversal probe");
}

}  // namespace
}  // namespace tav::format
