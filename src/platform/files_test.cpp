#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "base/scope.h"
#include "platform/patherror.h"
#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

using testutil::ModeOf;

// mkdir -p: the missing parents with the mode, what is there already (a
// link to a directory too) accepted, and a file in the way named as the
// path that is not a directory, whether it is the last element or one above.
TEST(MakeDirs, MakesParentsWithModeAndAcceptsExisting) {
  testutil::TempDir dir;
  const std::string deep = dir.Join("a/b/c/");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b/c")), 0700u);
  EXPECT_FALSE(MakeDirs(deep, 0700));
  EXPECT_FALSE(MakeDirs(dir.path(), 0700));

  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_FALSE(MakeDirs(dir.Join("link/b/d"), 0700));
  EXPECT_EQ(ModeOf(dir.Join("a/b/d")), 0700u);

  dir.Write("file", "x");
  for (const char* below : {"", "/sub", "/sub/deeper/"}) {
    base::Error err = MakeDirs(dir.Join("file") + below, 0700);
    ASSERT_TRUE(err) << below;
    EXPECT_EQ(err.Message(), "mkdir " + dir.Join("file") + ": Not a directory") << below;
    EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  }
}

// A relative path is walked up to its first element, never past it.
TEST(MakeDirs, RelativePathsStopAtTheirFirstElement) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto back = base::ScopeExit([&] { (void)::chdir(old); });
  EXPECT_FALSE(MakeDirs("one", 0700));
  EXPECT_FALSE(MakeDirs("rel//sub/", 0700));
  EXPECT_EQ(ModeOf(dir.Join("one")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("rel/sub")), 0700u);
  dir.Write("file", "x");
  base::Error err = MakeDirs("file/sub/", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir file: Not a directory");
}

TEST(MakeDirs, TheUmaskTakesItsShare) {
  testutil::TempDir dir;
  mode_t old = ::umask(0027);
  base::Error err = MakeDirs(dir.Join("x/y"), 0777);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ModeOf(dir.Join("x")), 0750u);
  EXPECT_EQ(ModeOf(dir.Join("x/y")), 0750u);
}

// Temporary names: the prefix and at most kTempDigits digits, a new name
// every time.
TEST(CreateTemp, NamesArePrefixAndNewDigits) {
  testutil::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto f = CreateTemp(dir.path(), "hosts.yml.tmp-");
    ASSERT_TRUE(f.ok()) << f.error().Message();
    std::string name = f->Path().substr(dir.path().size() + 1);
    ASSERT_TRUE(name.starts_with("hosts.yml.tmp-")) << name;
    std::string digits = name.substr(14);
    EXPECT_FALSE(digits.empty());
    EXPECT_LE(digits.size(), kTempDigits);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_EQ(ModeOf(f->Path()), 0600u);
  }
}

// A download's part file: the prefix, 12 hex digits and the suffix, a new
// name every time, and the mode it asks for less the umask, so that the
// umask decides who else may read the user's file. The program's own
// temporary files stay 0600 whatever the umask.
TEST(CreateTemp, HexNamesWithASuffixAndTheUmasksMode) {
  testutil::TempDir dir;
  struct Case {
    mode_t umask;
    TempOptions options;
    std::string alphabet;
    std::size_t digits;  // at most
    mode_t want;
  } cases[] = {
      {0022, {.suffix = ".part", .hex = true, .mode = 0666}, "0123456789abcdef", 12, 0644},
      {0077, {.suffix = ".part", .hex = true, .mode = 0666}, "0123456789abcdef", 12, 0600},
      {0000, {}, "0123456789", kTempDigits, 0600},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      mode_t old = ::umask(c.umask);
      auto f = CreateTemp(dir.path() + "/", ".a.tgz.", c.options);
      ::umask(old);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      const std::string name = f->Path().substr(dir.path().size() + 1);
      ASSERT_TRUE(name.starts_with(".a.tgz.")) << f->Path();
      ASSERT_TRUE(name.ends_with(c.options.suffix)) << name;
      const std::string random = name.substr(7, name.size() - 7 - c.options.suffix.size());
      if (c.options.hex) EXPECT_EQ(random.size(), c.digits) << name;
      EXPECT_FALSE(random.empty()) << name;
      EXPECT_LE(random.size(), c.digits) << name;
      EXPECT_EQ(random.find_first_not_of(c.alphabet), std::string::npos) << name;
      EXPECT_TRUE(names.insert(name).second) << name;
      EXPECT_EQ(ModeOf(f->Path()), c.want) << name;
    }
  }
}

}  // namespace
}  // namespace tav::platform
