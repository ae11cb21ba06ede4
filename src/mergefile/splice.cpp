#include "mergefile/splice.h"

#include <algorithm>
#include <cstring>

namespace tav::mergefile {

void AssignWithRoom(std::string& text, std::string_view bytes) {
  constexpr std::size_t kRoom = 4096;
  text.reserve(bytes.size() + kRoom);
  text.assign(bytes);
}

void SpliceInPlace(std::string& text, std::size_t start, std::size_t end, std::string_view with) {
  std::size_t size = text.size() - (end - start) + with.size();
  if (size <= text.capacity()) {
    text.replace(start, end - start, with);
    return;
  }
  std::string out;
  out.reserve(size);
  out.append(text, 0, start).append(with).append(text, end);
  text = std::move(out);
}

std::size_t SharedStart(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  constexpr std::size_t kBlock = 256;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t SharedEnd(std::string_view a, std::string_view b, std::size_t most) {
  std::size_t i = 0;
  constexpr std::size_t kBlock = 256;
  while (i + kBlock <= most &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < most && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

}  // namespace tav::mergefile
