#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/env.h"
#include "testutil/pty.h"
#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

TEST(Terminal, PseudoTerminalIsATerminalWithItsWidth) {
  testutil::Pty pty(123, 40);
  ASSERT_GE(pty.slave(), 0);
  EXPECT_TRUE(IsTerminal(pty.slave()));
  EXPECT_EQ(TerminalWidth(pty.slave()), 123);
  pty.Resize(77, 20);
  EXPECT_EQ(TerminalWidth(pty.slave()), 77);
}

TEST(Terminal, PipesFilesAndBadDescriptorsAreNot) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[1]));
  EXPECT_EQ(TerminalWidth(fds[1]), 0);
  close(fds[0]);
  close(fds[1]);
  testutil::TempDir dir;
  int fd = open(dir.Write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(IsTerminal(fd));
  EXPECT_EQ(TerminalWidth(fd), 0);
  close(fd);
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(TerminalWidth(-1), 0);
}

TEST(Env, LookupTellsEmptyFromUnset) {
  const char* name = "TAV_PLATFORM_TEST_VAR";
  unsetenv(name);
  EXPECT_FALSE(LookupEnv(name).has_value());
  EXPECT_EQ(Getenv(name), "");
  setenv(name, "", 1);
  ASSERT_TRUE(LookupEnv(name).has_value());
  EXPECT_EQ(*LookupEnv(name), "");
  setenv(name, "v", 1);
  EXPECT_EQ(Getenv(name), "v");
  unsetenv(name);
}

TEST(Env, UserHomeDir) {
  auto saved = LookupEnv("HOME");
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(*UserHomeDir(), "/some/home");
  // Without HOME the account's entry gives it.
  unsetenv("HOME");
  auto home = UserHomeDir();
  ASSERT_TRUE(home.ok());
  EXPECT_FALSE(home->empty());
  EXPECT_EQ((*home)[0], '/');
  if (saved) setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace tav::platform
