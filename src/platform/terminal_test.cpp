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

TEST(Terminal, ChildOnAPseudoTerminal) {
  auto r = testutil::RunInPty(
      {.argv = {"/bin/sh", "-c",
                "stty size; [ -t 0 ] && [ -t 2 ] && echo tty; printf 'name? '; read n; echo \"hi $n\""},
       .cols = 101,
       .rows = 33,
       .steps = {{"name? ", "tav\n"}},
       .timeout = std::chrono::seconds(30)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.steps_done, 1u);
  EXPECT_NE(r.output.find("33 101\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tty\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("hi tav\r\n"), std::string::npos) << r.output;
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
