#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace tav::platform {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

int TerminalWidth(int fd) {
  if (fd < 0) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

base::Result<std::function<void()>> DisableEcho(int fd) {
  struct termios old {};
  if (tcgetattr(fd, &old) != 0) return base::Errorf("tcgetattr: %s", std::strerror(errno));
  struct termios quiet = old;
  quiet.c_lflag &= ~ECHO;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return base::Errorf("tcsetattr: %s", std::strerror(errno));
  auto done = std::make_shared<bool>(false);
  return std::function<void()>([fd, old, done] {
    if (*done) return;
    *done = true;
    tcsetattr(fd, TCSANOW, &old);
  });
}

}  // namespace tav::platform
