// Helpers private to the drivers.
#pragma once

#include <string>
#include <string_view>

namespace tav::mergefile::internal {

inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Without the blanks and tabs at both ends.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrTab(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && IsBlankOrTab(s.back())) s.remove_suffix(1);
  return s;
}
// Without spaces, tabs, carriage returns and line feeds at both ends.
inline std::string_view TrimXMLSpace(std::string_view s) {
  while (!s.empty() && IsXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}
inline bool AllXMLSpace(std::string_view s) { return TrimXMLSpace(s).empty(); }

// Whether two texts are equal under Unicode simple case folding.
bool EqualFoldUnicode(std::string_view a, std::string_view b);
// A canonical folded form: equal for texts that EqualFoldUnicode matches.
std::string FoldUnicode(std::string_view s);

}  // namespace tav::mergefile::internal
