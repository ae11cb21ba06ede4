/*
 * Turns echo off for one secret read at a time and makes SIGINT or SIGTERM restore the terminal
 * before the signal takes its former course. The constructor claims the global slot g_fd by
 * compare-exchange and copies the mode into g_saved for the handler. The destructor and the
 * handler both empty the slot by exchange, so only whichever runs first restores the mode.
 */
#include "platform/noecho.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tav::platform {

namespace {

// One terminal mode to restore from a signal handler; only one secret read
// runs at a time.
std::atomic<int> g_fd{-1};
struct termios g_saved {};
struct sigaction g_old_int {
}, g_old_term{};

void restoreAndRaise(int sig) {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
  // The old handlers go back before raise, so the re-raised signal gets its previous disposition
  // instead of landing in this handler again.
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  raise(sig);
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (fd < 0 || isatty(fd) != 1) return;
  if (tcgetattr(fd, &saved_) != 0) return;
  int expected = -1;
  if (!g_fd.compare_exchange_strong(expected, fd)) return;  // another read is already hiding its input
  g_saved = saved_;
  struct sigaction sa {};
  sa.sa_handler = restoreAndRaise;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  struct termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL keeps the newline echoed while the typed characters stay hidden.
  quiet.c_lflag |= ECHONL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    g_fd.store(-1);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    while (tcsetattr(fd, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

}  // namespace tav::platform
