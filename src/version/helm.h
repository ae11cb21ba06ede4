// Chart versions as Helm's repository index orders them: its own "newer",
// which is looser than semantic-version precedence (one to three numbers, a
// leading "v", pre-releases compared as whole texts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "version/choice.h"

namespace tav::version {

struct HelmVersion {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Prerelease;
  bool Parsed = false;
};

// [v]MAJOR[.MINOR[.PATCH]][-pre][+build]; Parsed is false for anything else.
HelmVersion ParseHelmVersion(std::string_view text);
// Whether a is newer than b: a parsed version above an unparsed one, then
// the numbers, then a release above a pre-release, then the pre-release texts.
bool HelmNewer(std::string_view a, std::string_view b);
// A version that parses and has no pre-release is a release; everything else
// is chosen only when no release is listed.
Tier HelmTier(std::string_view text);

}  // namespace tav::version
