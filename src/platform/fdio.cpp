#include "platform/fdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tav::platform {

namespace {

// Waits until fd is ready for the given events; used when a descriptor that
// another program left in non-blocking mode reports EAGAIN.
void WaitReady(int fd, short events) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Error FdWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitReady(fd_, POLLOUT);
        continue;
      }
      return base::Errorf("write %s: %s", name_, std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_, POLLIN);
      continue;
    }
    return base::Errorf("read %s: %s", name_, std::strerror(errno));
  }
}

}  // namespace tav::platform
