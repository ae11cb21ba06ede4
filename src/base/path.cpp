#include "base/path.h"

namespace tav::base {

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view TrimTrailingSlashes(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  return end == std::string_view::npos ? std::string_view() : path.substr(0, end + 1);
}

std::string_view TrimSlashes(std::string_view path) {
  path = TrimTrailingSlashes(path);
  std::size_t start = path.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view() : path.substr(start);
}

}  // namespace tav::base
