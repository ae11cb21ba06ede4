// The xml driver's one-pass reading (expat's events place the elements)
// against the scanner and expat together, shared by the fuzz target of the
// xml driver (fuzz_check.h) and its replay: the same verdict on every text
// and, where both read it, the same tree.
#pragma once

#include <string>
#include <string_view>

#include "mergefile/xml_internal.h"

namespace tav::mergefile::fuzz {

// "" when the two readings of data agree, else where they part.
inline std::string XmlReadingsDiffer(std::string_view data) {
  using namespace xml_internal;
  auto one = ReadTree(data);
  auto two = ReadScanned(data);
  if (one.ok() != two.ok()) return "one reading refuses the text, the other does not";
  if (!one.ok()) return one.error().Message() == two.error().Message() ? "" : "the readings refuse the text apart";
  if (one->has_value() != two->has_value()) return "one reading finds a document, the other does not";
  if (!one->has_value()) return {};
  const XTree &a = **one, &b = **two;
  if (a.doctype != b.doctype || a.nodes.size() != b.nodes.size() || a.attrs.size() != b.attrs.size()) {
    return "the readings' trees differ in size";
  }
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const XNode &x = a.nodes[i], &y = b.nodes[i];
    if (x.start != y.start || x.start_end != y.start_end || x.end_start != y.end_start || x.end != y.end ||
        x.parent != y.parent || x.next != y.next || x.attr_begin != y.attr_begin || x.self_closing != y.self_closing ||
        x.text_done != y.text_done || x.nonblank_text != y.nonblank_text || x.other_kids != y.other_kids ||
        x.prefixed != y.prefixed || Text(a, data, x) != Text(b, data, y)) {
      return "the readings differ at element " + std::to_string(i);
    }
  }
  for (std::size_t i = 0; i < a.attrs.size(); ++i) {
    const XAttr &x = a.attrs[i], &y = b.attrs[i];
    if (x.lead != y.lead || x.val_start != y.val_start || x.val_end != y.val_end ||
        Value(a, data, x) != Value(b, data, y)) {
      return "the readings differ at attribute " + std::to_string(i);
    }
  }
  return {};
}

}  // namespace tav::mergefile::fuzz
