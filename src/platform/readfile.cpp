/*
 * Opens a path without blocking, refuses what fstat shows is not a regular file, then reads it in
 * 16 KiB chunks, failing once the total passes max.
 */
#include "platform/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/scope.h"

namespace tav::platform {

base::Result<std::optional<std::string>> ReadWholeFile(const std::string& path, std::size_t max) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every other file that is not a regular one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file is not an error: the result holds no value.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Errorf("open %s: %s", path, std::strerror(errno));
  }
  base::ScopeExit closer([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Errorf("stat %s: %s", path, std::strerror(errno));
  // A directory is reported as reading one fails, with EISDIR.
  if (S_ISDIR(st.st_mode)) return base::Errorf("read %s: %s", path, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Errorf("open %s: not a regular file", path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read %s: %s", path, std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so max 64 and a 65-byte file fail after the first read.
    if (out.size() > max) return base::Errorf("read %s: larger than %d bytes", path, max);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace tav::platform
