// NuGet versions: four numbers of any size and pre-release identifiers,
// compared the way NuGet compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tav::version {

struct NuGet {
  // Four numbers of any size, as decimal digits without leading zeros ("0"
  // for zero).
  std::string Parts[4];
  std::vector<std::string> Pre;  // pre-release identifiers as written
};

// One to four numbers, optionally "-" and dot-separated identifiers of
// letters, digits and hyphens; surrounding space and "+metadata" dropped.
base::Result<NuGet> ParseNuGet(const std::string& text);
// "1.2.3", with the fourth number only when it is not zero and the
// pre-release in lower case.
std::string NuGetNormalForm(const NuGet& v);
// The normal form of text, or why text is not a NuGet version.
base::Result<std::string> NormalizeNuGet(const std::string& text);
// -1, 0 or 1 by NuGet's order (pre-release identifiers without regard to
// case).
int CompareNuGet(const NuGet& a, const NuGet& b);
int CompareNuGetIdent(std::string_view x, std::string_view y);

}  // namespace tav::version
