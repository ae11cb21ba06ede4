/*
 * Checks PathExposure against real files and directories created with chosen modes, including the
 * What and ModeText wording. It also covers a missing path and a symbolic link.
 */
#include "platform/exposure.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

TEST(PathExposure, ModesOfFilesAndDirectories) {
  struct Case {
    bool dir;
    mode_t mode;
    bool read, write;
    std::string what, text;
  };
  // Execute-only bits (0711) expose nothing. Mode 01733 shows the sticky bit in ModeText as 1733,
  // and only its write bits for group and others count.
  const std::vector<Case> cases = {
      {false, 0600, false, false, "", "0600"},       {false, 0400, false, false, "", "0400"},
      {false, 0640, true, false, "read", "0640"},    {false, 0604, true, false, "read", "0604"},
      {false, 0620, false, true, "changed", "0620"}, {false, 0666, true, true, "read and changed", "0666"},
      {false, 0711, false, false, "", "0711"},       {true, 0700, false, false, "", "0700"},
      {true, 0755, true, false, "read", "0755"},     {true, 0777, true, true, "read and changed", "0777"},
      {true, 01733, false, true, "changed", "1733"},
  };
  testutil::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path (p0, p1, ...), so no earlier mode carries into a later case.
    std::string path = tmp.Join("p" + std::to_string(n++));
    if (c.dir) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      std::ofstream(path) << "x";
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto e = PathExposure(path);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    SCOPED_TRACE(path + " " + c.text);
    EXPECT_TRUE(e->Exists);
    EXPECT_EQ(e->OthersCanRead, c.read);
    EXPECT_EQ(e->OthersCanWrite, c.write);
    EXPECT_EQ(e->What(), c.what);
    EXPECT_EQ(e->ModeText(), c.text);
  }
}

TEST(PathExposure, MissingPathIsNoError) {
  testutil::TempDir tmp;
  // The second path lies under a missing directory; both must read as nonexistent, not as errors.
  for (const std::string& path : {tmp.Join("absent"), tmp.Join("absent/below")}) {
    auto e = PathExposure(path);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_FALSE(e->Exists);
    EXPECT_FALSE(e->OthersCanWrite);
  }
}

TEST(PathExposure, FollowsASymbolicLink) {
  testutil::TempDir tmp;
  std::string target = tmp.Join("target");
  std::ofstream(target) << "x";
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  // The link is followed, so the target's 0666 is reported rather than the link's own mode.
  ASSERT_EQ(symlink(target.c_str(), tmp.Join("link").c_str()), 0);
  auto e = PathExposure(tmp.Join("link"));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->OthersCanWrite);
  EXPECT_EQ(e->ModeText(), "0666");
}

}  // namespace
}  // namespace tav::platform
