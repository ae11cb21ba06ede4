/*
 * Provides blocking read and write loops over descriptors it does not own, plus a poll-based wait.
 * FdWriter and FdReader retry on EINTR. When a descriptor left non-blocking returns EAGAIN, they
 * park in WaitFds until it is ready, then retry. WaitFds maps FdWait requests to pollfd entries
 * and maps the results back. WaitReadable adds a pipe that the context's callback writes to, so a
 * read wait can end on cancellation.
 */
#include "platform/fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace tav::platform {

namespace {

// Waits until fd is ready; used when a descriptor that another program left
// in non-blocking mode reports EAGAIN.
void WaitReady(int fd, FdWait::Until until) {
  FdWait w{.fd = fd, .until = until};
  (void)WaitFds({&w, 1}, std::chrono::milliseconds(-1));
}

}  // namespace

base::Error FdWriter::Write(std::string_view data) {
  // The mutex is held for the whole loop, so a write split by short writes or EAGAIN still reaches
  // fd as one contiguous run.
  std::lock_guard<std::mutex> lock(mu_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitReady(fd_, FdWait::Until::kWritable);
        continue;
      }
      return base::Errorf("write %s: %s", name_, std::strerror(errno));
    }
    // A short write drops only the bytes taken: if 65536 of 100000 are written, 34464 remain for
    // the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  // A zero-length request returns 0 at once, because read returning 0 would otherwise be taken as
  // end of stream.
  if (n == 0) return std::size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_, FdWait::Until::kReadable);
      continue;
    }
    return base::Errorf("read %s: %s", name_, std::strerror(errno));
  }
}

namespace {

short EventsOf(FdWait::Until until) {
  switch (until) {
    case FdWait::Until::kReadable: return POLLIN;
    case FdWait::Until::kWritable: return POLLOUT;
    case FdWait::Until::kPeerClosed: return POLLRDHUP;
  }
  return POLLIN;
}

// A pipe that wakes a wait when a context ends. The context's callback may
// still be running when the wait is over, so it holds the pipe too.
struct Waker {
  int fds[2] = {-1, -1};
  Waker() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Waker() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
};

}  // namespace

base::Result<int> WaitFds(std::span<FdWait> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (const FdWait& w : fds) polled.push_back({w.fd, EventsOf(w.until), 0});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int n;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      // The time left is recomputed each round, so a signal does not extend the total wait. It is
      // rounded up so the wait never ends early, then clamped to 0..2^30 ms to fit poll's int
      // argument.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    n = ::poll(polled.data(), polled.size(), wait_ms);
    if (n >= 0) break;
    if (errno != EINTR) return base::Errorf("poll: %s", std::strerror(errno));
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const short got = polled[i].revents;
    // Hang-up, error or an invalid descriptor marks the entry as ended and also as ready, so a
    // wait on any kind wakes on it.
    fds[i].ended = (got & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
    fds[i].ready = fds[i].ended || (got & EventsOf(fds[i].until)) != 0;
  }
  return n;
}

base::Error WaitReadable(const base::Context& ctx, int fd) {
  if (ctx.Done()) return ctx.Err();
  auto waker = std::make_shared<Waker>();
  if (waker->fds[0] < 0) return base::Errorf("pipe: %s", std::strerror(errno));
  // The callback holds its own reference to the waker, because it may run after this function
  // returns. The single byte it writes makes the waker's read end readable.
  auto hook = ctx.AfterFunc([waker] { (void)!::write(waker->fds[1], "x", 1); });
  FdWait waits[2] = {{.fd = fd}, {.fd = waker->fds[0]}};
  auto n = WaitFds(waits, std::chrono::milliseconds(-1));
  if (!n.ok()) return n.error();
  // If the waker fired, the context's error is returned even when fd also became ready.
  if (waits[1].ready) return ctx.Err();
  return {};
}

}  // namespace tav::platform
