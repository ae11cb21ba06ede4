#include "platform/openfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace tav::platform {
namespace {

class OSError : public base::ErrorNode {
 public:
  OSError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + std::strerror(errno_); }
  std::string_view TypeName() const override { return "*fs.PathError"; }
  std::string Reason() const { return std::strerror(errno_); }

 private:
  std::string op_, path_;
  int errno_;
};

}  // namespace

ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), mode_(other.mode_), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    mode_ = other.mode_;
    size_ = other.size_;
  }
  return *this;
}

ReadFile::~ReadFile() { Close(); }

bool ReadFile::Regular() const { return S_ISREG(mode_); }

void ReadFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<std::size_t> ReadFile::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return base::Errorf("read %s: file already closed", path_);
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Error(std::make_shared<OSError>("read", path_, errno));
    if (got == 0 && n > 0) return base::ErrEOF;
    return static_cast<std::size_t>(got);
  }
}

base::Result<ReadFile> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(std::make_shared<OSError>("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error(std::make_shared<OSError>("stat", path, e));
  }
  return ReadFile(fd, path, st.st_mode, static_cast<int64_t>(st.st_size));
}

std::string ReasonOf(const base::Error& err) {
  if (auto os = base::As<OSError>(err)) return os->Reason();
  return err.Message();
}

}  // namespace tav::platform
