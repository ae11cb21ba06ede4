// Slash-separated paths taken apart as text, without asking the file system:
// file paths, URL paths and archive member names alike.
//
//   base::BaseName("dist/app-1.0.tgz")   // "app-1.0.tgz"
//   base::DirName("dist/app-1.0.tgz")    // "dist"
//   base::TrimTrailingSlashes("https://r.example/base//")   // "https://r.example/base"
//   base::Clean("./a//b/../c/")          // "a/c"
//   base::JoinPath("/home/u/.config", "tav")   // "/home/u/.config/tav"
#pragma once

#include <string>
#include <string_view>

namespace tav::base {

// What follows the last "/"; the whole path when it has none. A path that
// ends in "/" has an empty last element.
std::string BaseName(std::string_view path);

// What precedes the last "/": "." when the path has none, "/" when the only
// one leads it.
std::string DirName(std::string_view path);

// path without the "/" characters at its end: "" for a path made only of
// them. A caller that must keep the root puts its "/" back itself.
std::string_view TrimTrailingSlashes(std::string_view path);

// path without the "/" characters at either end.
std::string_view TrimSlashes(std::string_view path);

// The shortest path equivalent to path by lexical processing alone, as Go's
// path.Clean gives it: doubled "/" collapsed, "." elements dropped, each
// "name/.." pair removed and a ".." right after the root dropped, no "/" at
// the end but the root's; "." for an empty result. A relative path keeps
// the ".." elements it starts with ("a/../../b" is "../b").
std::string Clean(std::string_view path);

// dir and name with one "/" between them, nothing cleaned: name alone when
// dir is empty, no further "/" when dir ends in one (the root's included).
// A cleaned join is Clean(JoinPath(dir, name)).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace tav::base
