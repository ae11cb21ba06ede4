/*
 * Opens a user-named file read-only, close-on-exec and without making it the controlling terminal,
 * and hands it out as a base::Reader that owns the descriptor and closes it when destroyed.
 */
#include "platform/openread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tav::platform {

namespace {

class fileReader : public base::Reader {
 public:
  fileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileReader() override { ::close(fd_); }
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  // Reads interrupted by a signal are retried. A zero-byte result for a non-zero request is end of
  // file and comes back as ErrEOF, while a request for zero bytes returns 0.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("read %s: %s", path_, std::strerror(errno));
      }
      if (got == 0 && n > 0) return base::ErrEOF;
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  return std::unique_ptr<base::Reader>(std::make_unique<fileReader>(fd, path));
}

}  // namespace tav::platform
