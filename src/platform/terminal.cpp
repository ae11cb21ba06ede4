#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tav::platform {

namespace {

// The one mode held in the process. g_held is taken for the life of a held
// mode; g_fd is the terminal whose mode is to be given back, until the
// signal handler or Restore claims it (-1 from then on). g_saved and the
// earlier handlers are written before the handler goes in.
std::atomic<bool> g_held{false};
std::atomic<int> g_fd{-1};
struct termios g_saved {};
struct sigaction g_old_int {
}, g_old_term{};

void giveHandlersBack() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

// Only async-signal-safe calls: tcsetattr, sigaction, raise. The handlers go
// back even when Restore claimed the terminal first, so that the raised
// signal reaches the earlier handler rather than this one again.
extern "C" void restoreAndRaise(int sig) {
  int saved_errno = errno;
  int fd = g_fd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
  giveHandlersBack();
  raise(sig);
  errno = saved_errno;
}

void change(struct termios& t, bool raw) {
  if (!raw) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    return;
  }
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

WindowSize TerminalSize(int fd) {
  struct winsize ws {};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

int TerminalWidth(int fd) { return TerminalSize(fd).Columns; }

TerminalMode::TerminalMode(int fd, Kind kind) {
  struct termios saved {};
  if (!IsTerminal(fd) || tcgetattr(fd, &saved) != 0) return;
  if (g_held.exchange(true)) return;  // another mode is held
  struct termios changed = saved;
  change(changed, kind == Kind::kRawKeys);
  g_saved = saved;
  sigaction(SIGINT, nullptr, &g_old_int);
  sigaction(SIGTERM, nullptr, &g_old_term);
  if (tcsetattr(fd, TCSANOW, &changed) != 0) {
    g_held.store(false);
    return;
  }
  g_fd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = restoreAndRaise;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // as the interrupt watch's: a blocked read goes on
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  active_.store(true);
}

void TerminalMode::Restore() {
  if (!active_.exchange(false)) return;
  // A signal that came first gave the mode and the handlers back already;
  // giving the handlers back again would undo what the earlier handler did
  // with its signal (the interrupt watch makes a second Ctrl-C end the
  // process at once).
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    while (tcsetattr(fd, TCSANOW, &g_saved) != 0 && errno == EINTR) {
    }
    giveHandlersBack();
  }
  g_held.store(false);
}

}  // namespace tav::platform
