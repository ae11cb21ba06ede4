#include "base/io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

Result<std::string> ReadAll(Reader& r, std::size_t max, std::size_t expected) {
  // One byte beyond the cap tells a text past it.
  auto out = ReadPrefix(r, max == std::numeric_limits<std::size_t>::max() ? max : max + 1, expected);
  if (out.ok() && out->size() > max) return Error(std::make_shared<TooLargeError>(max));
  return out;
}

std::string TooLargeError::Message() const { return Sprintf("larger than %d bytes", max_); }

Result<std::string> ReadPrefix(Reader& r, std::size_t max, std::size_t expected) {
  constexpr std::size_t kChunk = 16384;
  constexpr std::size_t kMaxExpected = std::size_t{4} << 20;
  if (auto rest = r.TakeRest(max)) return std::move(*rest);
  std::string out;
  // One byte beyond the expected end leaves room for the read that meets it.
  if (expected > 0 && max > 0) out.reserve(std::min({expected, kMaxExpected, max - 1}) + 1);
  // Each read goes straight into the text: into the room it has, or into a
  // new chunk when it is full.
  while (out.size() < max) {
    const std::size_t have = out.size();
    const std::size_t room = out.capacity() - have;
    const std::size_t want = std::min(room > 0 ? std::min(room, kChunk) : kChunk, max - have);
    out.resize(have + want);
    auto n = r.Read(out.data() + have, want);
    if (!n.ok()) {
      out.resize(have);
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    out.resize(have + *n);
  }
  return out;
}

}  // namespace tav::base
