// Helpers private to the drivers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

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

// Layout helpers shared by the JSON and XML drivers.
// "\r\n" when the first line feed follows a carriage return, else "\n".
inline std::string_view XJNewline(std::string_view b) {
  std::size_t nl = b.find('\n');
  if (nl != std::string_view::npos && nl > 0 && b[nl - 1] == '\r') return "\r\n";
  return "\n";
}
// The bytes from the start of pos's line up to pos, and true, when they are
// all blanks and tabs; else empty and false.
inline bool XJOwnLineIndent(std::string_view b, std::size_t pos, std::string_view* indent) {
  std::size_t start = pos == 0 ? 0 : b.rfind('\n', pos - 1);
  start = (pos == 0 || start == std::string_view::npos) ? 0 : start + 1;
  for (std::size_t i = start; i < pos; ++i) {
    if (!IsBlankOrTab(b[i])) {
      if (indent) *indent = {};
      return false;
    }
  }
  if (indent) *indent = b.substr(start, pos - start);
  return true;
}
// The run of blanks and tabs that begins pos's line, up to pos at most.
inline std::string_view XJLeadingIndent(std::string_view b, std::size_t pos) {
  std::size_t start = pos == 0 ? 0 : b.rfind('\n', pos - 1);
  start = (pos == 0 || start == std::string_view::npos) ? 0 : start + 1;
  std::size_t i = start;
  while (i < pos && i < b.size() && IsBlankOrTab(b[i])) ++i;
  return b.substr(start, i - start);
}

// White space as Go's unicode.IsSpace sees it.
bool IsUnicodeSpace(char32_t r);
bool HasUnicodeSpace(std::string_view s);
// The text cut at runs of white space (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);

// Whether two texts are equal under Unicode simple case folding.
bool EqualFoldUnicode(std::string_view a, std::string_view b);
// A canonical folded form: equal for texts that EqualFoldUnicode matches.
std::string FoldUnicode(std::string_view s);

// s in double quotes for the TOML and YAML drivers: a byte that is not
// UTF-8 is written as U+FFFD, '"' and '\\' get a backslash, escape(out, r)
// may write a rune its own way (and says so), and the other runes that
// escaped(r) names are written as \uXXXX.
template <class Escape, class Escaped>
std::string DoubleQuote(std::string_view s, Escape escape, Escaped escaped) {
  std::string out = "\"";
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    char32_t r = (d.rune == base::utf8::kRuneError && d.size == 1) ? base::utf8::kRuneError : d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (!escape(out, r)) {
      if (escaped(r)) {
        out += base::Sprintf("\\u%04X", static_cast<unsigned>(r));
      } else {
        base::utf8::AppendRune(out, r);
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace tav::mergefile::internal
