/*
 * Keeps spare capacity after a text so edits can splice in place: AssignWithRoom reserves 4096
 * extra bytes, and SpliceInPlace replaces within capacity or rebuilds at the exact size.
 */
#include "mergefile/splice.h"

namespace tav::mergefile {

void AssignWithRoom(std::string& text, std::string_view bytes) {
  constexpr std::size_t kRoom = 4096;
  text.reserve(bytes.size() + kRoom);
  text.assign(bytes);
}

void SpliceInPlace(std::string& text, std::size_t start, std::size_t end, std::string_view with) {
  // New length, e.g. 10 - (5 - 2) + 7 = 14.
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

}  // namespace tav::mergefile
