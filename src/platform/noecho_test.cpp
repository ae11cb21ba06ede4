#include "platform/noecho.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <termios.h>
#include <cstdlib>

namespace tav::platform {
namespace {

// A pseudo-terminal pair opened here; the slave side is the terminal.
struct Pair {
  int master = -1, slave = -1;
  Pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pair() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

bool Echoes(int fd) {
  struct termios t {};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

TEST(EchoOff, HidesInputWhileAliveAndRestoresTheMode) {
  Pair p;
  ASSERT_GE(p.slave, 0);
  ASSERT_TRUE(Echoes(p.slave));
  {
    EchoOff quiet(p.slave);
    EXPECT_TRUE(quiet.Active());
    EXPECT_FALSE(Echoes(p.slave));
    // A second reader at the same time leaves the terminal alone.
    EchoOff nested(p.slave);
    EXPECT_FALSE(nested.Active());
  }
  EXPECT_TRUE(Echoes(p.slave));
}

TEST(EchoOff, DoesNothingOffATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EchoOff quiet(fds[0]);
  EXPECT_FALSE(quiet.Active());
  EchoOff none(-1);
  EXPECT_FALSE(none.Active());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tav::platform
