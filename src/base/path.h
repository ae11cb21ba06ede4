// Slash-separated paths taken apart as text, without asking the file system:
// file paths, URL paths and archive member names alike.
//
//   base::BaseName("dist/app-1.0.tgz")   // "app-1.0.tgz"
//   base::DirName("dist/app-1.0.tgz")    // "dist"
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

}  // namespace tav::base
