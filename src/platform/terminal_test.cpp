#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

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

TEST(Terminal, SizeInColumnsAndRows) {
  testutil::Pty pty(123, 40);
  WindowSize size = TerminalSize(pty.slave());
  EXPECT_EQ(size.Columns, 123);
  EXPECT_EQ(size.Rows, 40);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(TerminalSize(fds[0]).Columns, 0);
  EXPECT_EQ(TerminalSize(fds[0]).Rows, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(TerminalSize(-1).Columns, 0);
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

// --- terminal modes -------------------------------------------------------------

struct termios ModeOf(int fd) {
  struct termios t {};
  tcgetattr(fd, &t);
  return t;
}

bool Echoes(int fd) { return (ModeOf(fd).c_lflag & ECHO) != 0; }
bool Canonical(int fd) { return (ModeOf(fd).c_lflag & ICANON) != 0; }

// One test mode of each kind over fd.
std::unique_ptr<TerminalMode> Hold(bool raw, int fd) {
  if (raw) return std::make_unique<RawKeys>(fd);
  return std::make_unique<EchoOff>(fd);
}

TEST(TerminalMode, EchoOffHidesInputWhileHeldAndGivesTheModeBack) {
  testutil::Pty pty;
  ASSERT_TRUE(Echoes(pty.slave()));
  {
    EchoOff quiet(pty.slave());
    EXPECT_TRUE(quiet.Active());
    EXPECT_FALSE(Echoes(pty.slave()));
    EXPECT_FALSE(ModeOf(pty.slave()).c_lflag & ECHONL);  // the Enter is not shown either
    EXPECT_TRUE(Canonical(pty.slave()));                 // still read by lines
    // One mode at a time: a second one leaves the terminal alone.
    EchoOff nested(pty.slave());
    EXPECT_FALSE(nested.Active());
    RawKeys raw(pty.slave());
    EXPECT_FALSE(raw.Active());
    EXPECT_TRUE(Canonical(pty.slave()));
  }
  EXPECT_TRUE(Echoes(pty.slave()));
}

TEST(TerminalMode, RawKeysAreReadAsPressedUntilRestored) {
  testutil::Pty pty;
  RawKeys raw(pty.slave());
  ASSERT_TRUE(raw.Active());
  struct termios t = ModeOf(pty.slave());
  EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG));  // Ctrl-C is a byte, not a signal
  EXPECT_EQ(t.c_cc[VMIN], 1);

  raw.Restore();
  EXPECT_FALSE(raw.Active());
  EXPECT_TRUE(Echoes(pty.slave()));
  EXPECT_TRUE(Canonical(pty.slave()));
  // Given back once: a mode taken after it is not undone by the first one's
  // end.
  {
    EchoOff quiet(pty.slave());
    EXPECT_TRUE(quiet.Active());
    raw.Restore();
    EXPECT_FALSE(Echoes(pty.slave()));
  }
  EXPECT_TRUE(Echoes(pty.slave()));
}

TEST(TerminalMode, NothingChangesOffATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (bool raw : {false, true}) {
    EXPECT_FALSE(Hold(raw, fds[0])->Active()) << raw;
    EXPECT_FALSE(Hold(raw, -1)->Active()) << raw;
  }
  close(fds[0]);
  close(fds[1]);
}

// What the handler that was in place before a mode saw of its signal. Like
// the process's interrupt watch, it takes itself out after one signal, so
// that the next one acts at once.
volatile sig_atomic_t g_seen_signal = 0;
volatile sig_atomic_t g_echoed_when_seen = 0;
volatile sig_atomic_t g_watched_fd = -1;

extern "C" void watchOnce(int sig) {
  g_seen_signal = sig;
  struct termios t {};
  g_echoed_when_seen = tcgetattr(g_watched_fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
  signal(sig, SIG_IGN);
}

TEST(TerminalMode, ASignalGivesTheModeBackFirstAndTheEarlierHandlerKeepsItsSay) {
  for (bool raw : {false, true}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(testing::Message() << (raw ? "raw keys" : "echo off") << ", signal " << sig);
      testutil::Pty pty;
      g_seen_signal = 0;
      g_echoed_when_seen = 0;
      g_watched_fd = pty.slave();
      struct sigaction watch {};
      watch.sa_handler = watchOnce;
      sigemptyset(&watch.sa_mask);
      struct sigaction before {};
      ASSERT_EQ(sigaction(sig, &watch, &before), 0);
      {
        std::unique_ptr<TerminalMode> mode = Hold(raw, pty.slave());
        ASSERT_TRUE(mode->Active());
        ASSERT_FALSE(Echoes(pty.slave()));
        raise(sig);
        EXPECT_EQ(g_seen_signal, sig);
        EXPECT_TRUE(g_echoed_when_seen);  // the terminal was given back before
        EXPECT_TRUE(Echoes(pty.slave()));
      }
      // The mode's end leaves the handlers as the earlier handler left them.
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_IGN);
      EXPECT_TRUE(Echoes(pty.slave()));
      // The slot is free again.
      EXPECT_TRUE(Hold(raw, pty.slave())->Active());
      sigaction(sig, &before, nullptr);
    }
  }
}

TEST(TerminalMode, ItsEndGivesTheHandlersBack) {
  testutil::Pty pty;
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    EchoOff quiet(pty.slave());
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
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

// The working directory as the system resolves it, and the system's
// reason alone once it is gone (what setup words as "finding the working
// directory: ...").
TEST(Env, GetwdGivesTheDirectoryOrTheReasonItIsGone) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  testutil::TempDir dir;
  const std::string gone = dir.Join("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  auto here = Getwd();
  char real[4096];
  ASSERT_NE(::realpath(gone.c_str(), real), nullptr);
  ASSERT_EQ(::rmdir(real), 0);
  auto after = Getwd();
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(here.ok()) << here.error().Message();
  EXPECT_EQ(*here, real);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "No such file or directory");
}

}  // namespace
}  // namespace tav::platform
