// TempDir reads and writes below its directory; a name that is already an
// absolute path (one made by Join) stands for itself.
#include "testutil/tempdir.h"

#include <gtest/gtest.h>

namespace tav::testutil {
namespace {

TEST(TempDir, ReadTakesRelativeAndAbsoluteNames) {
  TempDir d;
  std::string path = d.Write("sub/f.txt", std::string("a\0b\n", 4));
  EXPECT_EQ(path, d.Join("sub/f.txt"));
  EXPECT_EQ(d.Read("sub/f.txt"), std::string("a\0b\n", 4));
  EXPECT_EQ(d.Read(path), std::string("a\0b\n", 4));
  EXPECT_EQ(ReadFile(path), std::string("a\0b\n", 4));
  EXPECT_EQ(d.Read("missing"), "");
  EXPECT_EQ(ReadFile(d.Join("missing")), "");
}

}  // namespace
}  // namespace tav::testutil
