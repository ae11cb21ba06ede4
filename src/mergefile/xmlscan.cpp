/*
 * Scans XML text from a start offset into an XTree of element nodes and their attributes, each
 * recorded as byte offsets into the source, and turns any well-formedness failure into an error
 * that gives a line number. XmlScan walks the text once, keeping a stack of open element indexes.
 * Start tags go through ScanStartTag, which appends the node and its attributes. End tags close
 * the innermost open node. Comments, CDATA sections and processing instructions are skipped, and
 * other "<!" directives only mark the tree as having a doctype. The node vector is reserved up
 * front from a count of likely start tags, and the attribute vector is trimmed once the scan
 * succeeds.
 */
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "mergefile/textutil.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile::xml_internal {

namespace {

using internal::IsXMLSpace;

base::Error ScanError(std::string_view src, std::size_t pos, std::string_view reason) {
  std::size_t upto = std::min(pos, src.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < upto; ++i) line += src[i] == '\n';
  return base::Errorf("the file is not well-formed XML: %s at line %d", reason, line);
}

// From the '<' of "<!"; gives the position after the closing '>'.
base::Result<std::size_t> ScanDirective(std::string_view src, std::size_t lt) {
  // depth counts '[' against ']', so a '>' inside an internal subset does not end the directive; a
  // quoted string is jumped over whole, so brackets and '>' inside it count for nothing.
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

// From the '<' of "</"; gives the name and the position after '>', npos
// for a malformed tag.
std::size_t ScanEndTag(std::string_view src, std::size_t lt, std::string_view& name) {
  std::size_t i = ReadName(src, lt + 2);
  name = src.substr(lt + 2, i - (lt + 2));
  i = SkipSpace(src, i);
  // Only whitespace may sit between the end tag's name and its '>'; an empty name is refused too.
  if (name.empty() || i >= src.size() || src[i] != '>') return std::string_view::npos;
  return i + 1;
}

// Attributes beyond this many in one tag are checked for repeats with a set.
constexpr std::size_t kFewAttrs = 16;

// From the '<' of a start tag; appends the element and its attributes.
// seen is room for the names of a tag of many attributes.
base::Error ScanStartTag(std::string_view src, std::size_t lt, uint32_t parent, XTree& t,
                         std::unordered_set<std::string_view>& seen) {
  std::size_t i = ReadName(src, lt + 1);
  if (i == lt + 1) return ScanError(src, lt, "malformed start tag");
  // The node is appended before its attributes are read, so attr_begin is the index in t.attrs
  // where this element's attributes begin.
  XNode& node = t.nodes.emplace_back();
  node.start = static_cast<uint32_t>(lt);
  node.parent = parent;
  node.attr_begin = static_cast<uint32_t>(t.attrs.size());
  for (std::size_t k = lt + 1; k < i && !node.prefixed; ++k) node.prefixed = src[k] == ':';
  bool many = false;
  while (true) {
    std::size_t ws = i;
    i = SkipSpace(src, i);
    // Each attribute must be preceded by whitespace; spaced records whether any was skipped here.
    bool spaced = i > ws;
    if (i >= src.size()) return ScanError(src, lt, "unterminated start tag");
    if (src[i] == '/') {
      if (i + 1 < src.size() && src[i + 1] == '>') {
        node.self_closing = true;
        // A self-closing element has no end tag, so its content and end-tag positions all collapse
        // to the offset just past "/>".
        node.start_end = node.end_start = node.end = static_cast<uint32_t>(i + 2);
        return {};
      }
      return ScanError(src, lt, "malformed start tag");
    }
    if (src[i] == '>') {
      // end_start and end are left unset here; XmlScan fills them in when the matching end tag
      // arrives.
      node.start_end = static_cast<uint32_t>(i + 1);
      return {};
    }
    if (!spaced) return ScanError(src, lt, "missing space between attributes");
    XAttr a;
    // lead is where the whitespace before the attribute begins, so an attribute together with its
    // leading space spans from lead to just past its closing quote.
    a.lead = static_cast<uint32_t>(ws);
    std::size_t name_end = ReadName(src, i);
    std::string_view name = src.substr(i, name_end - i);
    i = SkipSpace(src, name_end);
    if (name.empty() || i >= src.size() || src[i] != '=') return ScanError(src, lt, "malformed attribute");
    i = SkipSpace(src, i + 1);
    if (i >= src.size() || (src[i] != '"' && src[i] != '\'')) return ScanError(src, lt, "unquoted attribute value");
    // The value runs to the next matching quote, since XML values have no escaped quotes.
    std::size_t close = src.find(src[i], i + 1);
    if (close == std::string_view::npos) return ScanError(src, lt, "unterminated attribute value");
    if (src.substr(i + 1, close - i - 1).find('<') != std::string_view::npos) {
      return ScanError(src, lt, "'<' in an attribute value");
    }
    a.val_start = static_cast<uint32_t>(i + 1);
    a.val_end = static_cast<uint32_t>(close);
    // A tag of a few attributes compares names in place; one of many keeps a set.
    std::size_t had = t.attrs.size() - node.attr_begin;
    bool repeated = false;
    // For example, a tag's first 16 attributes are each compared with the earlier names one by
    // one; at the 17th, had is 16, so the set is filled once with those 16 names and every later
    // name is checked by inserting it.
    if (had < kFewAttrs) {
      for (std::size_t k = node.attr_begin; k < t.attrs.size() && !repeated; ++k) {
        repeated = AttrName(src, t.attrs[k]) == name;
      }
    } else {
      if (!many) {
        many = true;
        seen.clear();
        for (std::size_t k = node.attr_begin; k < t.attrs.size(); ++k) seen.insert(AttrName(src, t.attrs[k]));
      }
      repeated = !seen.insert(name).second;
    }
    if (repeated) return ScanError(src, lt, "attribute given twice");
    t.attrs.push_back(a);
    i = close + 1;
  }
}

}  // namespace

std::size_t CountStartTags(std::string_view src, std::size_t from) {
  std::size_t tags = 0;
  for (std::size_t i = src.find('<', from); i != std::string_view::npos; i = src.find('<', i + 1)) {
    // Counts each '<' not followed by '/', '!' or '?'. A '<' inside a comment or CDATA also
    // counts, so the result can exceed the real number of elements; it only sizes a reservation.
    tags += i + 1 < src.size() && src[i + 1] != '/' && src[i + 1] != '!' && src[i + 1] != '?';
  }
  return tags;
}

void FitAttrs(XTree& t) {
  // Shrinks only when spare capacity exceeds kTreeRoom, and keeps kTreeRoom free slots after the
  // copy.
  if (t.attrs.capacity() > t.attrs.size() + kTreeRoom) {
    std::vector<XAttr> fit;
    fit.reserve(t.attrs.size() + kTreeRoom);
    fit.assign(t.attrs.begin(), t.attrs.end());
    t.attrs = std::move(fit);
  }
}

base::Result<XTree> XmlScan(std::string_view src, std::size_t from, std::size_t depth) {
  // Every offset is stored as uint32_t, so the whole text must fit below that range.
  if (src.size() >= UINT32_MAX) return base::Errorf("the file is too large to edit; edit it by hand");
  XTree t;
  t.nodes.reserve(CountStartTags(src, from) + kTreeRoom);
  std::vector<uint32_t> open;
  std::unordered_set<std::string_view> seen;
  int top_level = 0;
  std::size_t pos = from;
  while (true) {
    if (pos >= src.size()) {
      if (open.empty()) {
        FitAttrs(t);
        return t;
      }
      // The error points at the start tag of the innermost element still open.
      return ScanError(src, t.nodes[open.back()].start, "element never closed");
    }
    if (src[pos] != '<') {
      std::size_t next = src.find('<', pos);
      if (next == std::string_view::npos) next = src.size();
      // Only whitespace may appear outside the document element; text inside elements is skipped
      // unchecked.
      if (open.empty() && !internal::AllXMLSpace(src.substr(pos, next - pos))) {
        return ScanError(src, pos, "text outside the document element");
      }
      pos = next;
      continue;
    }
    // The byte after '<' tells the kind of markup.
    char kind = pos + 1 < src.size() ? src[pos + 1] : 0;
    if (kind == '/') {
      std::string_view name;
      std::size_t end = ScanEndTag(src, pos, name);
      if (end == std::string_view::npos) return ScanError(src, pos, "malformed end tag");
      // The end tag must name the innermost open element; QNameIs compares against that node's
      // name.
      if (open.empty() || !QNameIs(src, t.nodes[open.back()], name)) {
        return ScanError(src, pos, "end tag without a matching start tag");
      }
      XNode& n = t.nodes[open.back()];
      n.end_start = static_cast<uint32_t>(pos);
      n.end = static_cast<uint32_t>(end);
      open.pop_back();
      pos = end;
      continue;
    }
    if (kind == '!' || kind == '?') {
      std::string_view rest = src.substr(pos);
      if (rest.starts_with("<!--")) {
        std::size_t close = src.find("-->", pos + 4);
        if (close == std::string_view::npos) return ScanError(src, pos, "unterminated comment");
        pos = close + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        if (open.empty()) return ScanError(src, pos, "CDATA outside the document element");
        std::size_t close = src.find("]]>", pos);
        if (close == std::string_view::npos) return ScanError(src, pos, "unterminated CDATA section");
        pos = close + 3;
        continue;
      }
      // A processing instruction ends at the first "?>".
      if (kind == '?') {
        std::size_t close = src.find("?>", pos);
        if (close == std::string_view::npos) return ScanError(src, pos, "unterminated processing instruction");
        pos = close + 2;
        continue;
      }
      // Any other "<!" markup, such as a DOCTYPE, is skipped as a directive and marks the tree as
      // having one.
      auto end = ScanDirective(src, pos);
      if (!end.ok()) return end.error();
      t.doctype = true;
      pos = *end;
      continue;
    }
    if (open.empty()) {
      // A second start tag at top level is refused.
      if (top_level > 0) return ScanError(src, pos, "more than one document element");
      ++top_level;
    }
    if (base::Error err = ScanStartTag(src, pos, open.empty() ? kNone : open.back(), t, seen)) return err;
    const XNode& n = t.nodes.back();
    // Scanning resumes after the start tag; a self-closing node is already complete, so it never
    // goes on the open stack.
    pos = n.start_end;
    if (!n.self_closing) {
      open.push_back(static_cast<uint32_t>(t.nodes.size() - 1));
      // depth is the nesting outside this scan, so the limit applies to the total level.
      if (open.size() + depth > kMaxNesting) {
        return base::Errorf("the file nests elements more than %d levels deep; tav does not edit it, edit it by hand",
                            kMaxNesting);
      }
    }
  }
}

}  // namespace tav::mergefile::xml_internal
