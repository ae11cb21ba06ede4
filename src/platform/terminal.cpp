#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tav::platform {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

int TerminalWidth(int fd) {
  if (fd < 0) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace tav::platform
