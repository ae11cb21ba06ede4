#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace tav::platform {

namespace {

base::Result<int> OpenLockFile(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return base::Errorf("locking %s: %s", path, std::strerror(errno));
  }
}

// 0: locked; EWOULDBLOCK: held elsewhere; another errno: failure.
int TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Polls the lock with a growing pause (1 ms up to 50 ms) until it is taken,
// it fails, or ctx ends. The descriptor is closed unless the lock is taken.
// When ctx ended, *ended holds its error.
base::Error Wait(const base::Context& ctx, const std::string& path, int fd, base::Error* ended) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = TryLock(fd);
    if (rc == 0) return {};
    if (rc != EWOULDBLOCK) {
      ::close(fd);
      return base::Errorf("locking %s: %s", path, std::strerror(rc));
    }
    if (base::Error err = ctx.Sleep(pause)) {
      ::close(fd);
      *ended = err;
      return err;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::Release() {
  // Closing the only descriptor of the open file drops the flock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<FileLock> FileLock::Acquire(const base::Context& ctx, const std::string& path) {
  auto fd = OpenLockFile(path);
  if (!fd.ok()) return fd.error();
  base::Error ended;
  if (base::Error err = Wait(ctx, path, *fd, &ended)) {
    return ended ? base::Errorf("locking %s: %w", path, ended) : err;
  }
  return FileLock(*fd);
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, base::Duration max_wait) {
  auto fd = OpenLockFile(path);
  if (!fd.ok()) return fd.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), max_wait);
  base::Error ended;
  base::Error err = Wait(ctx, path, *fd, &ended);
  cancel();
  if (ended) {
    return base::Errorf("locking %s: still held by another process after %s", path, base::FormatDuration(max_wait));
  }
  if (err) return err;
  return FileLock(*fd);
}

}  // namespace tav::platform
