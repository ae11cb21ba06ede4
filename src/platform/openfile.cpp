// OpenRead, OpenRegularAt (platform/readat.h) and ReadWholeFile
// (platform/readfile.h): the opens for reading, through one function.
#include "platform/openfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "platform/readat.h"
#include "platform/readfile.h"

namespace tav::platform {
namespace {

// A descriptor open for reading and the facts read from it; closed when
// destroyed unless taken.
struct Opened {
  int fd = -1;
  struct stat st {};
  Opened() = default;
  Opened(Opened&& o) noexcept : fd(std::exchange(o.fd, -1)), st(o.st) {}
  Opened& operator=(Opened&&) = delete;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
  int Take() { return std::exchange(fd, -1); }
};

// Opens path for reading, following links. With wait false the open does
// not wait for a FIFO's writer, and the descriptor is blocking again
// afterwards (a regular file never blocks; the flag would only change how
// a FIFO or device reads).
base::Result<Opened> Open(const std::string& path, bool wait) {
  Opened o;
  o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (wait ? 0 : O_NONBLOCK));
  if (o.fd < 0) return NewPathError("open", path, errno);
  if (::fstat(o.fd, &o.st) != 0) return NewPathError("stat", path, errno);
  if (!wait) {
    int flags = ::fcntl(o.fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(o.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return o;
}

base::Error NotRegular(const std::string& path) { return base::Errorf("open %s: not a regular file", path); }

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
    if (got < 0) return NewPathError("read", path_, errno);
    if (got == 0 && n > 0) return base::ErrEOF;
    return static_cast<std::size_t>(got);
  }
}

base::Result<ReadFile> OpenRead(const std::string& path) {
  auto o = Open(path, true);
  if (!o.ok()) return o.error();
  return ReadFile(o->Take(), path, o->st.st_mode, static_cast<int64_t>(o->st.st_size));
}

base::Result<std::unique_ptr<FileAt>> OpenRegularAt(const std::string& path) {
  auto o = Open(path, false);
  if (!o.ok()) return o.error();
  if (!S_ISREG(o->st.st_mode)) return NotRegular(path);
  return std::make_unique<FileAt>(o->Take(), path, static_cast<int64_t>(o->st.st_size));
}

base::Result<std::optional<std::string>> ReadWholeFile(const std::string& path, std::size_t max) {
  auto o = Open(path, false);
  if (!o.ok()) {
    if (ErrnoOf(o.error()) == ENOENT) return std::optional<std::string>();
    return o.error();
  }
  if (S_ISDIR(o->st.st_mode)) return NewPathError("read", path, EISDIR);
  if (!S_ISREG(o->st.st_mode)) return NotRegular(path);
  // A file already larger than the cap is refused by its size, unread; the
  // capped read still stops one that grows while it is read.
  auto too_large = [&] { return base::Errorf("read %s: larger than %d bytes", path, max); };
  if (static_cast<uint64_t>(o->st.st_size) > max) return too_large();
  ReadFile f(o->Take(), path, o->st.st_mode, static_cast<int64_t>(o->st.st_size));
  auto data = base::ReadAll(f, max);
  if (!data.ok()) {
    if (base::IsKind<base::TooLargeError>(data.error())) return too_large();
    return data.error();
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace tav::platform
