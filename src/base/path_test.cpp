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

// Go's path.Clean, case for case: what the authorizer compares request
// paths by, what archive member names and a format's client-file paths are
// cleaned to. Clean's result is clean: a second pass changes nothing.
TEST(Path, CleanResolvesLexicallyAsGoDoes) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // A trailing slash goes.
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes collapse, at the root too.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./index.json", "index.json"},
      // ".." takes back the element before it, never the root or a leading "..".
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"../a/../../b", "../../b"},
      {"/a/./b/../../c", "/c"},
      {"//a//b/", "/a/b"},
      {"a//b/", "a/b"},
      {"/./x/", "/x"},
      {"a/./b/../c", "a/c"},
      {"a/b/..", "a"},
      {"a/b/../../..", ".."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only look like dots, and a backslash, are plain names.
      {"a/.../b", "a/.../b"},
      {"a/..b/.c/", "a/..b/.c"},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.path), c.want) << c.path;
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

// One "/" between a directory and a name, and nothing else touched: the
// program's own files in its configuration directory, a download's
// destination in the directory the user named.
TEST(Path, JoinPathPutsOneSlashBetween) {
  struct Case {
    std::string dir, name, want;
  };
  const std::vector<Case> cases = {
      {"/home/u/.config", "tavrin", "/home/u/.config/tavrin"},
      {"/xdg/", "tavrin", "/xdg/tavrin"},
      {"/", "hosts.yml", "/hosts.yml"},
      {"", "hosts.yml", "hosts.yml"},
      {".", "app-1.0", "./app-1.0"},
      {"rel/dir", "credentials.json", "rel/dir/credentials.json"},
      {"a/./b", "c", "a/./b/c"},
      {"a//", "c", "a//c"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// The cleaned join of a client file under its root: an empty side leaves
// the other cleaned, and a name that climbs out is resolved, not refused
// (callers that must stay inside check the result themselves).
TEST(Path, CleanOfJoinPathIsGosJoin) {
  struct Case {
    std::string dir, name, want;
  };
  const std::vector<Case> cases = {
      {"/home/u", ".nuget/NuGet/NuGet.Config", "/home/u/.nuget/NuGet/NuGet.Config"},
      {"/home/u/", "./.npmrc", "/home/u/.npmrc"},
      {"/work/app", "../.npmrc", "/work/.npmrc"},
      {"/", "config.json", "/config.json"},
      {"//", "config.json", "/config.json"},
      {"", "a/b", "a/b"},
      {"a/b", "", "a/b"},
      {"", "", "."},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(JoinPath(c.dir, c.name)), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace tav::base
