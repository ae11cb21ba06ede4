/*
 * Cleans slash-separated paths as text alone, without touching any file system. CleanSlashPath
 * splits the path on '/', keeps a stack of surviving elements and rejoins them. JoinSlash
 * concatenates two paths and passes the result through CleanSlashPath.
 */
#include "format/paths.h"

#include <vector>

namespace tav::format {

std::string CleanSlashPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Looping up to i == size lets the last element be read, including an empty one after a trailing
  // '/'; setting i to size + 1 then ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels only a real name, so "a/../../b" becomes "../b". Above a root it is dropped,
      // so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  // Only an unrooted path with no surviving elements reaches here empty, for example "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string JoinSlash(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanSlashPath(b);
  if (b.empty()) return CleanSlashPath(a);
  return CleanSlashPath(a + "/" + b);
}

}  // namespace tav::format
