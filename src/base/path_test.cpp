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

}  // namespace
}  // namespace tav::base
