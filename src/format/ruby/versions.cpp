// RubyGems' version order, the shapes of names, versions and platforms, and
// the choice of one index entry for a platform.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "format/ruby/ruby.h"

namespace tav::ruby {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsLetter(c); }

// A letter or digit, then letters, digits, ".", "_" and "-".
bool IsNameShape(std::string_view s) {
  if (s.empty() || !IsAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Appends part to out without its trailing zero numbers.
void TrimZeros(std::vector<gemSegment>& out, std::vector<gemSegment> part) {
  while (!part.empty() && !part.back().isWord && part.back().num == "0") part.pop_back();
  for (auto& s : part) out.push_back(std::move(s));
}

int CompareSegments(const gemSegment* a, const gemSegment* b) {
  static const gemSegment zero{"0", "", false};
  if (!a) a = &zero;
  if (!b) b = &zero;
  if (a->isWord != b->isWord) return a->isWord ? -1 : 1;  // a word is below a number
  if (a->isWord) return a->word < b->word ? -1 : (a->word > b->word ? 1 : 0);
  return compareDigits(a->num, b->num);
}

}  // namespace

bool isPrerelease(std::string_view version) { return std::any_of(version.begin(), version.end(), IsLetter); }
bool isGemName(std::string_view s) { return IsNameShape(s); }
bool isGemPlatform(std::string_view s) { return IsNameShape(s); }
bool isGemVersion(std::string_view s) {
  if (s.empty() || !IsDigit(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '.'; });
}

std::vector<gemSegment> parseGemVersion(std::string_view text) {
  std::vector<gemSegment> release, pre;
  bool seen_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (IsDigit(text[i])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      std::string_view digits = text.substr(i, j - i);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      (seen_word ? pre : release).push_back({std::string(digits), "", false});
    } else if (IsLetter(text[i])) {
      while (j < text.size() && IsLetter(text[j])) ++j;
      seen_word = true;
      pre.push_back({"", std::string(text.substr(i, j - i)), true});
    } else {
      ++j;
    }
    i = j;
  }
  std::vector<gemSegment> out;
  TrimZeros(out, std::move(release));
  TrimZeros(out, std::move(pre));
  return out;
}

int compareDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareGemVersions(std::string_view a, std::string_view b) {
  auto sa = parseGemVersion(a), sb = parseGemVersion(b);
  for (std::size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
    int c = CompareSegments(i < sa.size() ? &sa[i] : nullptr, i < sb.size() ? &sb[i] : nullptr);
    if (c != 0) return c;
  }
  return 0;
}

const gemEntry& highest(const std::vector<gemEntry>& entries) {
  bool any_release =
      std::any_of(entries.begin(), entries.end(), [](const gemEntry& e) { return !isPrerelease(e.Version); });
  const gemEntry* best = nullptr;
  for (const auto& e : entries) {
    if (any_release && isPrerelease(e.Version)) continue;
    if (!best || compareGemVersions(e.Version, best->Version) > 0) best = &e;
  }
  return *best;
}

std::string listedVersions(const std::vector<gemEntry>& entries) {
  if (entries.empty()) return "none";
  std::vector<std::string> versions;
  for (const auto& e : entries) versions.push_back(e.Version);
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return compareGemVersions(a, b) < 0; });
  if (versions.size() > 10) {
    versions.erase(versions.begin(), versions.end() - 10);
    versions.push_back("...");
  }
  return base::Join(versions, ", ");
}

base::Result<gemEntry> pickEntry(const std::vector<gemEntry>& entries, const std::string& name,
                                 const std::string& version, const std::string& platform) {
  std::vector<gemEntry> candidates;
  for (const auto& e : entries) {
    if (e.Platform == platform) candidates.push_back(e);
  }
  if (!version.empty()) {
    for (const auto& c : candidates) {
      if (compareGemVersions(c.Version, version) == 0) return c;
    }
    std::vector<std::string> others;
    for (const auto& e : entries) {
      if (e.Platform != platform && compareGemVersions(e.Version, version) == 0) others.push_back(e.Platform);
    }
    if (!others.empty()) {
      return base::Errorf("%s %s exists for the platform %s, not %s; pass --%s", name, version,
                          base::Join(others, ", "), platform, "platform");
    }
    return base::Errorf("%s has no version %q on the platform %s (versions: %s)", name, version, platform,
                        listedVersions(candidates));
  }
  if (!candidates.empty()) return highest(candidates);
  std::set<std::string> platforms;
  for (const auto& e : entries) platforms.insert(e.Platform);
  return base::Errorf("%s has no version on the platform %s (platforms: %s); pass --%s", name, platform,
                      base::Join(std::vector<std::string>(platforms.begin(), platforms.end()), ", "), "platform");
}

}  // namespace tav::ruby
