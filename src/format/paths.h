// Lexical handling of slash-separated paths.
#pragma once

#include <string>

namespace tav::format {

// The shortest equivalent path by lexical processing alone: doubled "/"
// collapsed, "." elements dropped, "name/.." pairs removed, no trailing "/";
// "." for an empty result.
std::string CleanSlashPath(const std::string& path);

// a and b joined with "/" and cleaned.
std::string JoinSlash(const std::string& a, const std::string& b);

}  // namespace tav::format
