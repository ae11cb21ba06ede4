#include "platform/readat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tav::platform {

base::Result<std::size_t> BytesAt::ReadAt(char* buf, std::size_t n, int64_t off) const {
  if (off < 0) return base::Errorf("read at negative offset %d", off);
  if (off >= Size()) return base::ErrEOF;
  std::size_t got = std::min(n, data_.size() - static_cast<std::size_t>(off));
  std::memcpy(buf, data_.data() + off, got);
  return got;
}

FileAt::~FileAt() { ::close(fd_); }

base::Result<std::size_t> FileAt::ReadAt(char* buf, std::size_t n, int64_t off) const {
  if (off < 0) return base::Errorf("read %s: negative offset %d", path_, off);
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Errorf("read %s: %s", path_, std::strerror(errno));
    if (got == 0 && n > 0) return base::ErrEOF;
    return static_cast<std::size_t>(got);
  }
}

base::Result<std::unique_ptr<FileAt>> OpenRegularAt(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("stat %s: %s", path, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("open %s: not a regular file", path);
  }
  // Regular files never block; reads go on as usual without the flag.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FileAt>(fd, path, static_cast<int64_t>(st.st_size));
}

}  // namespace tav::platform
