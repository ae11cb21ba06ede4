/*
 * Parses loose chart versions into up to three int64 numbers and a pre-release text. From these it
 * derives the newer relation and the tier used to choose a default version.
 */
#include "version/helm.h"

#include <vector>

namespace tav::version {

HelmVersion ParseHelmVersion(std::string_view text) {
  HelmVersion v;
  if (text.starts_with("v")) text.remove_prefix(1);
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The <= bound yields a final empty part after a trailing dot, so "1." fails the empty check
  // below. An empty core gives one empty part and also fails.
  while (i <= core.size()) {
    std::size_t j = core.find('.', i);
    if (j == std::string_view::npos) j = core.size();
    parts.push_back(core.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() > 3) return v;
  int64_t* nums[] = {&v.Major, &v.Minor, &v.Patch};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string_view p = parts[k];
    // On failure, numbers already stored stay in v but Parsed stays false; "3.x.1-rc" returns
    // Major 3.
    if (p.empty()) return v;
    int64_t n = 0;
    for (char c : p) {
      // Refusing once n exceeds (INT64_MAX - 9) / 10 keeps n * 10 + 9 within int64.
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        return v;
      }
      n = n * 10 + (c - '0');
    }
    *nums[k] = n;
  }
  v.Prerelease = std::string(pre);
  v.Parsed = true;
  return v;
}

bool HelmNewer(std::string_view a, std::string_view b) {
  HelmVersion x = ParseHelmVersion(a), y = ParseHelmVersion(b);
  if (x.Parsed != y.Parsed) return x.Parsed;
  if (x.Major != y.Major) return x.Major > y.Major;
  if (x.Minor != y.Minor) return x.Minor > y.Minor;
  if (x.Patch != y.Patch) return x.Patch > y.Patch;
  if (x.Prerelease.empty() != y.Prerelease.empty()) return x.Prerelease.empty();
  // Pre-releases compare as whole byte strings, so "rc.10" ranks below "rc.2".
  return x.Prerelease > y.Prerelease;
}

Tier HelmTier(std::string_view text) {
  HelmVersion v = ParseHelmVersion(text);
  return v.Parsed && v.Prerelease.empty() ? Tier::kRelease : Tier::kPrerelease;
}

}  // namespace tav::version
