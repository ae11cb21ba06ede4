// The layers of the "xml" driver, private to it:
//   xmlscan.cpp    the byte-position scanner: where each element's tags and
//                  content lie and where each attribute's name and value lie;
//   xml_read.cpp   the reading: the scanner's positions filled in by expat
//                  (strict) with decoded values, text and kinds of children,
//                  and the reading again of the part of a text an edit changed;
//   xml_model.cpp  the checks of mutations and the paths they name;
//   xml_edit.cpp   the edits: splices into the unchanged text;
//   xml.cpp        the driver.
// The tree is flat: elements in the order of their start tags, one vector of
// a few words each, positions into the text, so that no deep recursion is
// needed to build, walk or free it and no element costs an allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mergefile/mutation.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"

namespace tav::mergefile::xml_internal {

inline constexpr uint32_t kNone = UINT32_MAX;

// An attribute. Its name follows the white space at lead; its value lies
// between the quotes at val_start - 1 and val_end.
struct XAttr {
  uint32_t lead = 0;
  uint32_t val_start = 0, val_end = 0;
  // The decoded value: in the text when it reads as written, else in XTree::decoded.
  uint32_t value_at = 0, value_len = 0;
  bool decoded = false;
};

// An element. Positions are kept in 32 bits; the scanner refuses larger texts.
struct XNode {
  uint32_t start = 0;      // the start tag's '<', which its name follows
  uint32_t start_end = 0;  // just after the start tag's '>'
  uint32_t end_start = 0;  // the end tag's '<'
  uint32_t end = 0;        // just after the end tag's '>'
  uint32_t parent = kNone;
  uint32_t next = kNone;    // the next sibling element
  uint32_t attr_begin = 0;  // its attributes run up to the next element's attr_begin
  // The element's text: the character data right after its start tag,
  // skipping comments, up to the first node of another kind; in the text
  // when it reads as written, else in XTree::decoded.
  uint32_t text_at = 0, text_len = 0;
  bool self_closing : 1 = false;
  bool text_decoded : 1 = false;
  bool text_done : 1 = false;      // a node other than text or a comment came
  bool nonblank_text : 1 = false;  // some direct character data is not white space
  bool other_kids : 1 = false;     // a comment, instruction or declaration among the children
  bool prefixed : 1 = false;       // the name as written has a prefix (a colon)
};

struct XTree {
  std::vector<XNode> nodes;
  std::vector<XAttr> attrs;
  std::string decoded;   // texts and values that do not read as written
  bool doctype = false;  // the text has a document type declaration
};

// The bytes that end a name: white space, '/', '<', '=' and '>'.
inline constexpr std::array<bool, 256> kNameEnd = [] {
  std::array<bool, 256> ends{};
  for (char c : {' ', '\t', '\r', '\n', '/', '<', '=', '>'}) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();
inline bool NameEnd(char c) { return kNameEnd[static_cast<unsigned char>(c)]; }
inline std::size_t ReadName(std::string_view src, std::size_t i) {
  while (i < src.size() && !NameEnd(src[i])) ++i;
  return i;
}
inline std::size_t SkipSpace(std::string_view src, std::size_t i) {
  while (i < src.size() && internal::IsXMLSpace(src[i])) ++i;
  return i;
}

// Whether a and b are the same bytes; short ones, as names and most texts
// compared are, without a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr std::size_t kShort = 16;
  if (a.size() > kShort) return a == b;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// The element's name as written, prefix included.
inline std::string_view QName(std::string_view src, const XNode& n) {
  return src.substr(n.start + 1, ReadName(src, n.start + 1) - n.start - 1);
}
// Whether the element's name as written is name, without reading it first.
inline bool QNameIs(std::string_view src, const XNode& n, std::string_view name) {
  std::size_t after = n.start + 1 + name.size();
  return after <= src.size() && SameBytes(src.substr(n.start + 1, name.size()), name) &&
         (after >= src.size() || NameEnd(src[after]));
}
inline std::string_view AttrName(std::string_view src, const XAttr& a) {
  std::size_t at = SkipSpace(src, a.lead);
  return src.substr(at, ReadName(src, at) - at);
}
inline uint32_t AttrEnd(const XAttr& a) { return a.val_end + 1; }  // after the closing quote
inline char AttrQuote(std::string_view src, const XAttr& a) { return src[a.val_end]; }

inline uint32_t AttrsEnd(const XTree& t, std::size_t i) {
  return i + 1 < t.nodes.size() ? t.nodes[i + 1].attr_begin : static_cast<uint32_t>(t.attrs.size());
}
inline uint32_t FirstChild(const XTree& t, std::size_t i) {
  return i + 1 < t.nodes.size() && t.nodes[i + 1].parent == i ? static_cast<uint32_t>(i + 1) : kNone;
}
inline std::string_view Text(const XTree& t, std::string_view src, const XNode& n) {
  return (n.text_decoded ? std::string_view(t.decoded) : src).substr(n.text_at, n.text_len);
}
inline std::string_view Value(const XTree& t, std::string_view src, const XAttr& a) {
  return (a.decoded ? std::string_view(t.decoded) : src).substr(a.value_at, a.value_len);
}

// ---- Scanner ----

// Elements nested deeper than this are refused before the element-tree
// reader sees the file: no configuration file nests so deep, and a hostile
// one of tens of thousands of levels only costs time and memory.
inline constexpr std::size_t kMaxNesting = 256;
// The room a tree's lists are given beyond their elements and attributes,
// for those of a few edits.
inline constexpr std::size_t kTreeRoom = 32;
// About the start tags of src from `from` on: every '<' followed by a name.
std::size_t CountStartTags(std::string_view src, std::size_t from);
// The attributes' list trimmed to them, with the room.
void FitAttrs(XTree& t);

// The positions of the elements and attributes of src from `from` on, at
// the given depth of nesting; decoded values and texts are left to the reader.
base::Result<XTree> XmlScan(std::string_view src, std::size_t from = 0, std::size_t depth = 0);

// ---- Reader ----

// How the text goes to expat: at once, which is faster but has expat hold
// a copy of it, or in pieces.
enum class Feed { kAtOnce, kInPieces };
// The tree of a text; none for a text of white space only.
base::Result<std::optional<XTree>> ReadTree(std::string_view src, Feed feed = Feed::kAtOnce);
// The same, with the scanner's positions mapped onto expat's reading: two
// passes. ReadTree places the elements in expat's pass where it can, and
// reads this way where it cannot, for this way's verdict.
base::Result<std::optional<XTree>> ReadScanned(std::string_view src, Feed feed = Feed::kAtOnce);
// Where the bytes an edit changed lie in the tree of the text before it.
struct XWhere {
  // All within this element,
  uint32_t node = kNone;
  // or a new last child of this element, after its children, inserted at
  // `at`, its start tag `lead` bytes further.
  uint32_t parent = kNone;
  uint32_t at = 0, lead = 0;
  // or this element gone, with the white space before it on its line.
  uint32_t removed = kNone;
};
// Brings the tree of a text up to date after an edit, which made the text
// delta bytes longer and src, by reading again only what it changed. False,
// with the tree left as it was, when only a whole reading can tell.
bool ReadAgain(XTree& tree, std::string_view src, const XWhere& where, int64_t delta);

// ---- Model ----

struct XMLDoc : TextDocument {
  std::optional<XTree> tree;  // none for an empty document
};

std::string_view Prefix(std::string_view src, const XNode& n);
std::string_view Local(std::string_view src, const XNode& n);
// Whether the element's local name is name, which has no prefix.
inline bool LocalIs(std::string_view src, const XNode& n, std::string_view name) {
  return n.prefixed ? Local(src, n) == name : QNameIs(src, n, name);
}
// base::TrimSpace, quicker on texts with nothing to trim.
std::string_view TrimText(std::string_view s);
base::Error CheckMutation(const Mutation& m);
bool StepMatches(const XMLDoc& doc, uint32_t idx, const Step& step);

// ---- Editor ----

// One mutation's change of a text: the bytes [at, at + cut) of the text
// give way to src, or, when whole, src is the whole new text; and where it
// changed: nowhere in particular when neither node nor parent is named.
struct XChange {
  std::string src;
  XWhere where;
  bool whole = false;
  std::size_t at = 0, cut = 0;
};
// The text after the change, made in place when it has the room.
void Change(std::string& text, XChange& change);

// None when the mutation changes nothing.
base::Result<std::optional<XChange>> ApplyOne(const XMLDoc& doc, const Mutation& m);

}  // namespace tav::mergefile::xml_internal
