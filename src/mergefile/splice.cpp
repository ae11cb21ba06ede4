#include "mergefile/splice.h"

namespace tav::mergefile {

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

}  // namespace tav::mergefile
