// RubyGems versions: their accepted shape and RubyGems' order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::version {

struct GemSegment {
  std::string num;   // digits without leading zeros ("0" for zero); empty for a word
  std::string word;  // letters; empty for a number
  bool isWord = false;
};

// A digit, then letters, digits and dots.
bool IsGemVersion(std::string_view s);
// A version with an ASCII letter is a pre-release.
bool IsGemPrerelease(std::string_view version);
// The canonical segments of a version: runs of digits and of letters, with
// the trailing zeros of the release part and of the pre-release part gone.
std::vector<GemSegment> ParseGemVersion(std::string_view text);
// RubyGems' order: -1, 0 or 1.
int CompareGemVersions(std::string_view a, std::string_view b);
// Two digit runs without leading zeros, by length and then digit by digit.
int CompareGemDigits(std::string_view a, std::string_view b);

}  // namespace tav::version
