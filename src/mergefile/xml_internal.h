// The byte-position scanner of the "xml" driver: where each element's tags
// and content lie and where each attribute's name and value lie. Only what
// is needed to find these positions is checked; the element-tree reader
// checks the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tav::mergefile::xml_internal {

struct XmlAttrSpan {
  std::string name;  // as written, prefix included
  uint32_t lead = 0;
  uint32_t end = 0;  // just after the closing quote
  uint32_t val_start = 0, val_end = 0;
  char quote = '"';
};

struct XmlSpan {
  // Positions are kept in 32 bits; the scanner refuses larger texts.
  uint32_t start = 0;      // the start tag's '<'
  uint32_t name_len = 0;   // the name, prefix included, follows the '<'
  uint32_t start_end = 0;  // just after the start tag's '>'
  uint32_t end_start = 0;  // the end tag's '<'
  uint32_t end = 0;        // just after the end tag's '>'
  int32_t parent = -1;
  bool self_closing = false;
  std::vector<XmlAttrSpan> attrs;
};

// The element's name as written, prefix included, in the text it was scanned from.
inline std::string_view QName(std::string_view src, const XmlSpan& s) { return src.substr(s.start + 1, s.name_len); }

// The spans in the order of their start tags; the first is the document element.
base::Result<std::vector<XmlSpan>> XmlScan(std::string_view src);

}  // namespace tav::mergefile::xml_internal
