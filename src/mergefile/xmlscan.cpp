#include <unordered_set>

#include "base/format.h"
#include "mergefile/textutil.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile::xml_internal {

namespace {

using internal::IsXMLSpace;

// Elements nested deeper than this are refused before the element-tree
// reader sees the file: no configuration file nests so deep, and a hostile
// one of tens of thousands of levels only costs time and memory.
constexpr std::size_t kMaxNesting = 256;

base::Error ScanError(std::string_view src, std::size_t pos, std::string_view reason) {
  std::size_t upto = std::min(pos, src.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < upto; ++i) line += src[i] == '\n';
  return base::Errorf("the file is not well-formed XML: %s at line %d", reason, line);
}

bool NameEnd(char c) { return IsXMLSpace(c) || c == '/' || c == '<' || c == '=' || c == '>'; }

std::size_t ReadName(std::string_view src, std::size_t i) {
  while (i < src.size() && !NameEnd(src[i])) ++i;
  return i;
}

std::size_t SkipSpace(std::string_view src, std::size_t i) {
  while (i < src.size() && IsXMLSpace(src[i])) ++i;
  return i;
}

// From the '<' of "<!"; gives the position after the closing '>'.
base::Result<std::size_t> ScanDirective(std::string_view src, std::size_t lt) {
  int depth = 0;
  std::size_t i = lt + 2;
  while (i < src.size()) {
    char c = src[i];
    if (c == '"' || c == '\'') {
      std::size_t q = src.find(c, i + 1);
      if (q == std::string_view::npos) return ScanError(src, lt, "unterminated declaration");
      i = q + 1;
      continue;
    }
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
    ++i;
  }
  return ScanError(src, lt, "unterminated declaration");
}

// From the '<' of "</"; gives the name and the position after '>'.
base::Result<std::size_t> ScanEndTag(std::string_view src, std::size_t lt, std::string_view& name) {
  std::size_t i = ReadName(src, lt + 2);
  name = src.substr(lt + 2, i - (lt + 2));
  i = SkipSpace(src, i);
  if (name.empty() || i >= src.size() || src[i] != '>') return ScanError(src, lt, "malformed end tag");
  return i + 1;
}

base::Result<XmlSpan> ScanStartTag(std::string_view src, std::size_t lt) {
  XmlSpan span;
  std::unordered_set<std::string_view> seen;
  std::size_t i = ReadName(src, lt + 1);
  if (i == lt + 1) return ScanError(src, lt, "malformed start tag");
  span.name_len = static_cast<uint32_t>(i - lt - 1);
  span.start = static_cast<uint32_t>(lt);
  while (true) {
    std::size_t ws = i;
    i = SkipSpace(src, i);
    bool spaced = i > ws;
    if (i >= src.size()) return ScanError(src, lt, "unterminated start tag");
    if (src[i] == '/') {
      if (i + 1 < src.size() && src[i + 1] == '>') {
        span.self_closing = true;
        span.start_end = span.end_start = span.end = static_cast<uint32_t>(i + 2);
        return span;
      }
      return ScanError(src, lt, "malformed start tag");
    }
    if (src[i] == '>') {
      span.start_end = static_cast<uint32_t>(i + 1);
      return span;
    }
    if (!spaced) return ScanError(src, lt, "missing space between attributes");
    XmlAttrSpan a;
    a.lead = static_cast<uint32_t>(ws);
    std::size_t name_end = ReadName(src, i);
    std::string_view name_view = src.substr(i, name_end - i);
    a.name = std::string(name_view);
    i = SkipSpace(src, name_end);
    if (a.name.empty() || i >= src.size() || src[i] != '=') return ScanError(src, lt, "malformed attribute");
    i = SkipSpace(src, i + 1);
    if (i >= src.size() || (src[i] != '"' && src[i] != '\'')) return ScanError(src, lt, "unquoted attribute value");
    a.quote = src[i];
    std::size_t close = src.find(a.quote, i + 1);
    if (close == std::string_view::npos) return ScanError(src, lt, "unterminated attribute value");
    if (src.substr(i + 1, close - i - 1).find('<') != std::string_view::npos) {
      return ScanError(src, lt, "'<' in an attribute value");
    }
    a.val_start = static_cast<uint32_t>(i + 1);
    a.val_end = static_cast<uint32_t>(close);
    a.end = static_cast<uint32_t>(close + 1);
    if (!seen.insert(name_view).second) return ScanError(src, lt, "attribute given twice");
    span.attrs.push_back(std::move(a));
    i = close + 1;
  }
}

}  // namespace

base::Result<std::vector<XmlSpan>> XmlScan(std::string_view src) {
  if (src.size() >= UINT32_MAX) return base::Errorf("the file is too large to edit; edit it by hand");
  std::vector<XmlSpan> spans;
  // Every start tag is a '<' followed by a name: counting them sizes the
  // list once.
  std::size_t tags = 0;
  for (std::size_t i = src.find('<'); i != std::string_view::npos; i = src.find('<', i + 1)) {
    tags += i + 1 < src.size() && src[i + 1] != '/' && src[i + 1] != '!' && src[i + 1] != '?';
  }
  spans.reserve(tags);
  std::vector<std::size_t> open;
  int top_level = 0;
  std::size_t pos = 0;
  while (true) {
    if (pos >= src.size()) {
      if (open.empty()) return spans;
      return ScanError(src, spans[open.back()].start, "element never closed");
    }
    if (src[pos] != '<') {
      std::size_t next = src.find('<', pos);
      if (next == std::string_view::npos) next = src.size();
      if (open.empty() && !internal::AllXMLSpace(src.substr(pos, next - pos))) {
        return ScanError(src, pos, "text outside the document element");
      }
      pos = next;
      continue;
    }
    std::string_view rest = src.substr(pos);
    if (rest.size() >= 4 && rest.starts_with("<!--")) {
      std::size_t close = src.find("-->", pos + 4);
      if (close == std::string_view::npos) return ScanError(src, pos, "unterminated comment");
      pos = close + 3;
      continue;
    }
    if (rest.size() >= 9 && rest.starts_with("<![CDATA[")) {
      if (open.empty()) return ScanError(src, pos, "CDATA outside the document element");
      std::size_t close = src.find("]]>", pos);
      if (close == std::string_view::npos) return ScanError(src, pos, "unterminated CDATA section");
      pos = close + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      std::size_t close = src.find("?>", pos);
      if (close == std::string_view::npos) return ScanError(src, pos, "unterminated processing instruction");
      pos = close + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      auto end = ScanDirective(src, pos);
      if (!end.ok()) return end.error();
      pos = *end;
      continue;
    }
    if (rest.starts_with("</")) {
      std::string_view name;
      auto end = ScanEndTag(src, pos, name);
      if (!end.ok()) return end.error();
      if (open.empty() || QName(src, spans[open.back()]) != name) {
        return ScanError(src, pos, "end tag without a matching start tag");
      }
      XmlSpan& s = spans[open.back()];
      s.end_start = static_cast<uint32_t>(pos);
      s.end = static_cast<uint32_t>(*end);
      open.pop_back();
      pos = *end;
      continue;
    }
    auto span = ScanStartTag(src, pos);
    if (!span.ok()) return span.error();
    if (open.empty()) {
      if (top_level > 0) return ScanError(src, pos, "more than one document element");
      ++top_level;
    }
    span->parent = open.empty() ? -1 : static_cast<int32_t>(open.back());
    pos = span->start_end;
    bool self_closing = span->self_closing;
    spans.push_back(std::move(*span));
    if (!self_closing) {
      open.push_back(spans.size() - 1);
      if (open.size() > kMaxNesting) {
        return base::Errorf("the file nests elements more than %d levels deep; tav does not edit it, edit it by hand",
                            kMaxNesting);
      }
    }
  }
}

}  // namespace tav::mergefile::xml_internal
