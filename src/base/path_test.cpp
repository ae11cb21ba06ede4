#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::base {
namespace {

// Both halves of a path at its last slash, as every caller takes them: a
// file beside the program, a file in a directory, an upload's URL, a path
// at the root and one that ends in a slash.
TEST(Path, BaseNameAndDirNameSplitAtTheLastSlash) {
  struct Case {
    std::string path, base, dir;
  };
  const std::vector<Case> cases = {
      {"hosts.yml", "hosts.yml", "."},
      {"dist/app-1.0.tgz", "app-1.0.tgz", "dist"},
      {"/home/u/.config/tav/hosts.yml", "hosts.yml", "/home/u/.config/tav"},
      {"https://example.test/r/pkg/app-1.0.tgz", "app-1.0.tgz", "https://example.test/r/pkg"},
      {"/tav", "tav", "/"},
      {"/", "", "/"},
      {"dir/", "", "dir"},
      {"a//b", "b", "a/"},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
  }
}

// Every "/" at the end goes, however many; nothing else does, and a path
// of slashes alone is left empty (the root is the caller's to keep).
TEST(Path, TrimSlashesTakesEveryEndSlashAndNothingElse) {
  struct Case {
    std::string path, trailing, both;
  };
  const std::vector<Case> cases = {
      {"https://r.example/base//", "https://r.example/base", "https://r.example/base"},
      {"https://r.example", "https://r.example", "https://r.example"},
      {"/v2/acme/img/", "/v2/acme/img", "v2/acme/img"},
      {"//a//b//", "//a//b", "a//b"},
      {"a", "a", "a"},
      {"/", "", ""},
      {"///", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimTrailingSlashes(c.path), c.trailing) << c.path;
    EXPECT_EQ(TrimSlashes(c.path), c.both) << c.path;
  }
}

}  // namespace
}  // namespace tav::base
