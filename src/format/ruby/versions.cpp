// The shapes of gem names and platforms, and the choice of one index entry
// for a platform.
#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "base/format.h"
#include "base/strings.h"
#include "format/ruby/ruby.h"
#include "version/choice.h"
#include "version/rubygems.h"

namespace tav::ruby {
namespace {

// A letter or digit, then letters, digits, ".", "_" and "-".
bool IsNameShape(std::string_view s) {
  // Empty text is refused. The first byte must be a letter or digit, so "-rack" and "../x" fail,
  // and later bytes may also be ".", "_" or "-", so a space fails.
  if (s.empty() || !base::IsAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return base::IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

// Names and platforms share one shape rule.
bool isGemName(std::string_view s) { return IsNameShape(s); }
bool isGemPlatform(std::string_view s) { return IsNameShape(s); }

// Offers each entry to version::Newest, with pre-releases in a lower tier than releases, and keeps
// the candidate that compares strictly higher. The entries must not be empty, because the best
// entry is dereferenced; pickEntry calls this only with non-empty candidates.
const gemEntry& highest(const std::vector<gemEntry>& entries) {
  version::Newest<const gemEntry*> newest(
      [](const gemEntry* a, const gemEntry* b) { return version::CompareGemVersions(a->Version, b->Version) > 0; });
  for (const auto& e : entries) {
    newest.Offer(&e, version::IsGemPrerelease(e.Version) ? version::Tier::kPrerelease : version::Tier::kRelease);
  }
  return **newest.Best();
}

std::string listedVersions(const std::vector<gemEntry>& entries) {
  if (entries.empty()) return "none";
  std::vector<std::string> versions;
  for (const auto& e : entries) versions.push_back(e.Version);
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return version::CompareGemVersions(a, b) < 0; });
  return version::ListForMessage(versions, version::Keep::kLast);
}

// Filters to the exact platform. With a version given, versions are compared rather than matched
// as text, so "1.0" finds "1.0.0". Without a version, the highest candidate is taken.
base::Result<gemEntry> pickEntry(const std::vector<gemEntry>& entries, const std::string& name,
                                 const std::string& version, const std::string& platform) {
  std::vector<gemEntry> candidates;
  for (const auto& e : entries) {
    if (e.Platform == platform) candidates.push_back(e);
  }
  if (!version.empty()) {
    for (const auto& c : candidates) {
      if (tav::version::CompareGemVersions(c.Version, version) == 0) return c;
    }
    std::vector<std::string> others;
    // All entries are scanned here, so the message can point to the platforms that do have the
    // asked version.
    for (const auto& e : entries) {
      if (e.Platform != platform && tav::version::CompareGemVersions(e.Version, version) == 0)
        others.push_back(e.Platform);
    }
    if (!others.empty()) {
      return base::Errorf("%s %s exists for the platform %s, not %s; pass --%s", name, version,
                          base::Join(others, ", "), platform, "platform");
    }
    return base::Errorf("%s has no version %q on the platform %s (versions: %s)", name, version, platform,
                        listedVersions(candidates));
  }
  if (!candidates.empty()) return highest(candidates);
  // The std::set sorts the platforms and drops duplicates for the message.
  std::set<std::string> platforms;
  for (const auto& e : entries) platforms.insert(e.Platform);
  return base::Errorf("%s has no version on the platform %s (platforms: %s); pass --%s", name, platform,
                      base::Join(std::vector<std::string>(platforms.begin(), platforms.end()), ", "), "platform");
}

}  // namespace tav::ruby
