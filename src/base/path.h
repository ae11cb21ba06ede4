// Slash-separated paths taken apart as text, without asking the file system:
// file paths, URL paths and archive member names alike.
//
//   base::BaseName("dist/app-1.0.tgz")   // "app-1.0.tgz"
//   base::DirName("dist/app-1.0.tgz")    // "dist"
//   base::TrimTrailingSlashes("https://r.example/base//")   // "https://r.example/base"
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

}  // namespace tav::base
