/*
 * Parses and orders RubyGems version strings. ParseGemVersion cuts text into runs of digits and
 * runs of letters, and any other character only separates them. Numbers after the first word go to
 * the pre-release part, and each part loses its trailing zeros. CompareGemVersions parses both
 * sides and walks the segments in pairs. A missing segment stands for zero, a word sorts below a
 * number, and numbers go through CompareGemDigits, so they may have any length.
 */
#include "version/rubygems.h"

#include <algorithm>

#include "base/ascii.h"

namespace tav::version {
namespace {

// Appends part to out without its trailing zero numbers.
void TrimZeros(std::vector<GemSegment>& out, std::vector<GemSegment> part) {
  while (!part.empty() && !part.back().isWord && part.back().num == "0") part.pop_back();
  for (auto& s : part) out.push_back(std::move(s));
}

// A null side stands for a segment past the end and compares as the number zero. For [1] against
// [1, a], zero meets the word a and the result is 1.
int CompareSegments(const GemSegment* a, const GemSegment* b) {
  static const GemSegment zero{"0", "", false};
  if (!a) a = &zero;
  if (!b) b = &zero;
  if (a->isWord != b->isWord) return a->isWord ? -1 : 1;  // a word is below a number
  if (a->isWord) return a->word < b->word ? -1 : (a->word > b->word ? 1 : 0);
  return CompareGemDigits(a->num, b->num);
}

}  // namespace

bool IsGemPrerelease(std::string_view version) { return std::any_of(version.begin(), version.end(), base::IsLetter); }

bool IsGemVersion(std::string_view s) {
  if (s.empty() || !base::IsDigit(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return base::IsAlnum(c) || c == '.'; });
}

std::vector<GemSegment> ParseGemVersion(std::string_view text) {
  std::vector<GemSegment> release, pre;
  bool seen_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (base::IsDigit(text[i])) {
      while (j < text.size() && base::IsDigit(text[j])) ++j;
      // Leading zeros go but one digit stays, so "007" becomes "7" and "000" becomes "0", which
      // TrimZeros then drops at the end of a part.
      std::string_view digits = text.substr(i, j - i);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      (seen_word ? pre : release).push_back({std::string(digits), "", false});
    } else if (base::IsLetter(text[i])) {
      while (j < text.size() && base::IsLetter(text[j])) ++j;
      seen_word = true;
      pre.push_back({"", std::string(text.substr(i, j - i)), true});
    } else {
      ++j;
    }
    i = j;
  }
  std::vector<GemSegment> out;
  TrimZeros(out, std::move(release));
  TrimZeros(out, std::move(pre));
  return out;
}

int CompareGemDigits(std::string_view a, std::string_view b) {
  // Length decides first, which is right only because neither side has leading zeros: "10" against
  // "9" is 1 by length alone.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareGemVersions(std::string_view a, std::string_view b) {
  auto sa = ParseGemVersion(a), sb = ParseGemVersion(b);
  for (std::size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
    int c = CompareSegments(i < sa.size() ? &sa[i] : nullptr, i < sb.size() ? &sb[i] : nullptr);
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace tav::version
