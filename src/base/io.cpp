#include "base/io.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tav::base {

const Error& ErrEOF = Sentinel("EOF");

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  if (pos_ >= data_.size()) return ErrEOF;
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Reader& r, std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
    if (out.size() > max) return Error(std::make_shared<TooLargeError>(max));
  }
}

std::string TooLargeError::Message() const { return Sprintf("larger than %d bytes", max_); }

Result<std::string> ReadPrefix(Reader& r, std::size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = r.Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tav::base
