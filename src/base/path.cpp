/*
 * Splits, trims, cleans and joins slash-separated paths as plain text, without the file system.
 * The trim functions return views into the caller's text. Clean rebuilds the path in one
 * left-to-right pass: it appends each element and backs over the last one at each "..".
 */
#include "base/path.h"

namespace tav::base {

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A path whose only slash comes first keeps the root: "/tav" gives "/", not "".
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

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path; out never holds a "/" at its end but the root's; the
  // first `keep` bytes of out are the root or the leading ".." elements,
  // which a ".." never takes back.
  std::size_t r = 0, keep = 0;
  if (rooted) {
    out = "/";
    r = keep = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > keep) {
        std::size_t w = out.size() - 1;
        while (w > keep && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        keep = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // A relative path whose elements all cancel, such as "a/..", leaves out empty.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tav::base
