/*
 * Serves offset reads from memory and from an open file descriptor; StreamAt turns any ReaderAt
 * into a front-to-back stream capped at a size, and ReadFullAt loops ReadAt to fill n bytes.
 */
#include "platform/readat.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/patherror.h"

namespace tav::platform {

base::Result<std::size_t> BytesAt::ReadAt(char* buf, std::size_t n, int64_t off) const {
  if (off < 0) return base::Errorf("read at negative offset %d", off);
  if (off >= Size()) return base::ErrEOF;
  // off is below Size() here, so this cannot wrap: 10 bytes, off 7, n 8 copies 3.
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
    if (got < 0) return NewPathError("read", path_, errno);
    // Zero bytes for a nonzero n means off is at or past the end.
    if (got == 0 && n > 0) return base::ErrEOF;
    return static_cast<std::size_t>(got);
  }
}

base::Result<std::size_t> StreamAt::Read(char* buf, std::size_t n) {
  if (off_ >= size_) return base::ErrEOF;
  // Caps the request at the bytes left before size_, so growth after opening is never read.
  n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off_));
  auto got = r_.ReadAt(buf, n, off_);
  if (!got.ok()) return got.error();
  if (*got == 0 && n > 0) return base::ErrEOF;
  off_ += static_cast<int64_t>(*got);
  return *got;
}

base::Result<std::string> ReadFullAt(const ReaderAt& r, int64_t off, int64_t n) {
  std::string out(static_cast<std::size_t>(std::max<int64_t>(n, 0)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto k = r.ReadAt(out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (!k.ok()) {
      if (base::Is(k.error(), base::ErrEOF)) break;
      return k.error();
    }
    // A zero count ends the loop too, leaving a short result.
    if (*k == 0) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

}  // namespace tav::platform
