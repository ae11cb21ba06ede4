// The reading of the "xml" driver: the scanner gives the positions, expat,
// strict, gives names, decoded values, text and the kinds of child nodes,
// filled into the scanner's tree.
#include <expat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "mergefile/textutil.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile::xml_internal {

namespace {

// Whether the name as written at src[at] is name, a string of expat's:
// QNameIs without measuring name first.
bool NameAt(std::string_view src, std::size_t at, const char* name) {
  for (; *name != 0; ++name, ++at) {
    if (at >= src.size() || src[at] != *name) return false;
  }
  return at >= src.size() || NameEnd(src[at]);
}

// How a reading comes by the elements' positions.
enum class Positions {
  // The scanner's tree, which expat's events are mapped onto.
  kScanned,
  // Expat's events place them as they come, in an empty tree: where each
  // tag begins and how long it is. Given up on (Build says false) for what
  // only the scanner words as the reader always has: a document type, a
  // text expat refuses, nesting too deep.
  kPlaced,
};

// Nothing may unwind through expat: a handler that can throw (it grows the
// tree) runs its body inside Guard, and what the body throws stops the parse
// and becomes Build's error; the other handlers only set flags.
class TreeBuilder {
 public:
  // The tree the scanner made of src from `base` on; src holds the whole
  // text, which positions count from.
  TreeBuilder(XTree& tree, std::string_view src, std::size_t base, Feed feed, Positions positions = Positions::kScanned)
      : tree_(tree), src_(src), base_(base), feed_(feed), placed_(positions == Positions::kPlaced) {}

  // False when the tree does not map onto the scanner's, or, placing, when
  // the placing was given up on.
  base::Result<bool> Build() {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) return base::Errorf("out of memory");
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &TreeBuilder::OnStart, &TreeBuilder::OnEnd);
    XML_SetCharacterDataHandler(p, &TreeBuilder::OnText);
    XML_SetCommentHandler(p, &TreeBuilder::OnComment);
    XML_SetProcessingInstructionHandler(p, &TreeBuilder::OnPI);
    XML_SetStartDoctypeDeclHandler(p, &TreeBuilder::OnDoctype);
    XML_SetEntityDeclHandler(p, &TreeBuilder::OnEntityDecl);
    XML_SetSkippedEntityHandler(p, &TreeBuilder::OnSkipped);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = true;
    // Expat copies what it is given into a buffer of its own, and counts
    // the lines of all but the last piece: at once is faster, in pieces
    // holds less.
    constexpr std::size_t kPiece = 1 << 16;
    // XML_Parse takes an int length.
    constexpr std::size_t kMost = 1 << 30;
    std::size_t chunk = feed_ == Feed::kAtOnce ? kMost : kPiece;
    std::string_view text = src_.substr(base_);
    std::size_t off = 0;
    do {
      std::size_t n = std::min(chunk, text.size() - off);
      bool last = off + n == text.size();
      if (XML_Parse(p, text.data() + off, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
        if (failure_) break;
        if (placed_) {
          XML_ParserFree(p);
          return false;
        }
        // A file of only comments, instructions or a declaration has no
        // document element yet; that is no fault here.
        ok = XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS && seen_ == 0 && !refused_;
        break;
      }
      off += n;
    } while (off < text.size());
    XML_ParserFree(p);
    if (failure_) return failure_;
    if (placed_ && (refused_ || unmapped_)) return false;
    if (!ok || refused_) {
      return base::Errorf(
          "the file is not well-formed XML (an undefined entity, which includes entities declared in a DOCTYPE, or an "
          "invalid character); fix it or edit it by hand");
    }
    return !unmapped_ && seen_ == tree_.nodes.size();
  }

 private:
  XNode* Open() { return open_.empty() ? nullptr : &tree_.nodes[open_.back()]; }
  // A child node other than text or a comment.
  void OtherKid() {
    if (XNode* e = Open()) {
      e->text_done = true;
      e->other_kids = true;
    }
  }

  void Refuse() noexcept {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Where a piece of decoded text goes: on the text it reads as when it is
  // the next run of bytes of the piece before it, else into decoded.
  void Keep(std::string_view piece, bool& decoded, uint32_t& at, uint32_t& len, std::size_t raw_at,
            std::size_t raw_len) {
    bool as_written = raw_len == piece.size() && (len == 0 || at + len == raw_at) && raw_at + raw_len <= src_.size() &&
                      SameBytes(src_.substr(raw_at, raw_len), piece);
    if (!decoded && as_written) {
      if (len == 0) at = static_cast<uint32_t>(raw_at);
      len += static_cast<uint32_t>(piece.size());
      return;
    }
    if (!decoded) {
      std::string_view had = src_.substr(at, len);
      decoded = true;
      at = static_cast<uint32_t>(tree_.decoded.size());
      tree_.decoded.append(had);
    }
    tree_.decoded.append(piece);
    len += static_cast<uint32_t>(piece.size());
  }

  // Gives up placing: the reading goes on to no purpose.
  void GiveUp() noexcept {
    unmapped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // A new element, at the start tag expat is at, with its attributes where
  // the tag's bytes have them; false when they are not where they should be.
  bool Place(const XML_Char* name) {
    XML_Index index = XML_GetCurrentByteIndex(parser_);
    int count = XML_GetCurrentByteCount(parser_);
    if (index < 0 || count < 3 || static_cast<std::size_t>(index) + count > src_.size() ||
        open_.size() >= kMaxNesting) {
      return false;
    }
    auto at = static_cast<std::size_t>(index);
    std::size_t tag_end = at + static_cast<std::size_t>(count);
    XNode& n = tree_.nodes.emplace_back();
    n.start = static_cast<uint32_t>(at);
    n.parent = open_.empty() ? kNone : open_.back();
    n.attr_begin = static_cast<uint32_t>(tree_.attrs.size());
    n.start_end = static_cast<uint32_t>(tag_end);
    if (src_[tag_end - 2] == '/') {
      n.self_closing = true;
      n.end_start = n.end = n.start_end;
    }
    std::size_t i = at + 1;
    for (; *name != 0; ++name, ++i) {
      if (i >= tag_end || src_[i] != *name) return false;
      n.prefixed = n.prefixed || *name == ':';
    }
    // The attributes: white space, a name, '=' between blanks, a quoted value.
    while (true) {
      std::size_t ws = i;
      i = SkipSpace(src_, i);
      if (i >= tag_end || src_[i] == '/' || src_[i] == '>') return true;
      if (i == ws) return false;
      XAttr a;
      a.lead = static_cast<uint32_t>(ws);
      i = SkipSpace(src_, ReadName(src_, i));
      if (i >= tag_end || src_[i] != '=') return false;
      i = SkipSpace(src_, i + 1);
      if (i >= tag_end || (src_[i] != '"' && src_[i] != '\'')) return false;
      std::size_t close = src_.find(src_[i], i + 1);
      if (close >= tag_end) return false;
      a.val_start = static_cast<uint32_t>(i + 1);
      a.val_end = static_cast<uint32_t>(close);
      tree_.attrs.push_back(a);
      i = close + 1;
    }
  }

  template <class F>
  static void Guard(void* ud, F&& body) noexcept {
    auto* b = static_cast<TreeBuilder*>(ud);
    try {
      body(b);
    } catch (...) {
      if (!b->failure_) b->failure_ = base::CaughtError();
      XML_StopParser(b->parser_, XML_FALSE);
    }
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) noexcept {
    Guard(ud, [&](TreeBuilder* b) { Started(b, name, atts); });
  }
  static void Started(TreeBuilder* b, const XML_Char* name, const XML_Char** atts) {
    if (b->placed_ && (b->unmapped_ || !b->Place(name))) {
      b->GiveUp();
      return;
    }
    uint32_t idx = b->seen_++;
    // The scanner and the reader disagree: the tree is no use, but the
    // reader goes on to the end for its own verdict on the file.
    if (idx >= b->tree_.nodes.size() || !NameAt(b->src_, b->tree_.nodes[idx].start + 1, name)) {
      b->unmapped_ = true;
      return;
    }
    XNode& e = b->tree_.nodes[idx];
    uint32_t a = e.attr_begin, a_end = AttrsEnd(b->tree_, idx);
    int specified = XML_GetSpecifiedAttributeCount(b->parser_);
    for (int i = 0; atts[i] != nullptr && i < specified; i += 2, ++a) {
      if (a >= a_end || AttrName(b->src_, b->tree_.attrs[a]) != atts[i]) {
        b->unmapped_ = true;
        return;
      }
      XAttr& attr = b->tree_.attrs[a];
      bool decoded = false;
      uint32_t at = 0, len = 0;
      b->Keep(atts[i + 1], decoded, at, len, attr.val_start, attr.val_end - attr.val_start);
      attr.decoded = decoded;
      attr.value_at = at;
      attr.value_len = len;
    }
    if (a != a_end) {
      b->unmapped_ = true;
      return;
    }
    if (XNode* parent = b->Open()) {
      parent->text_done = true;
      uint32_t& last = b->last_child_.back();
      if (last != kNone) b->tree_.nodes[last].next = idx;
      last = idx;
    }
    b->open_.push_back(idx);
    b->last_child_.push_back(kNone);
  }
  // Expat may still call it after a stop in the start handler (for an empty
  // element), so a failure there leaves the open elements alone.
  static void OnEnd(void* ud, const XML_Char*) noexcept {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (b->unmapped_ || b->failure_) return;
    if (b->placed_) {
      XNode& n = b->tree_.nodes[b->open_.back()];
      if (!n.self_closing) {
        XML_Index index = XML_GetCurrentByteIndex(b->parser_);
        int count = XML_GetCurrentByteCount(b->parser_);
        if (index < 0 || count < 3) {
          b->GiveUp();
          return;
        }
        n.end_start = static_cast<uint32_t>(index);
        n.end = static_cast<uint32_t>(index + count);
      }
    }
    b->open_.pop_back();
    b->last_child_.pop_back();
  }
  static void OnText(void* ud, const XML_Char* s, int len) noexcept {
    Guard(ud, [&](TreeBuilder* b) { Texted(b, s, len); });
  }
  static void Texted(TreeBuilder* b, const XML_Char* s, int len) {
    if (b->unmapped_) return;
    XNode* e = b->Open();
    if (e == nullptr) return;
    std::string_view chunk(s, static_cast<std::size_t>(len));
    if (!e->text_done) {
      // Where expat read the piece; a piece from nowhere in the text is kept aside.
      XML_Index index = XML_GetCurrentByteIndex(b->parser_);
      std::size_t at = index < 0 ? 0 : static_cast<std::size_t>(index) + b->base_;
      std::size_t count = index < 0 ? 0 : static_cast<std::size_t>(XML_GetCurrentByteCount(b->parser_));
      bool decoded = e->text_decoded;
      b->Keep(chunk, decoded, e->text_at, e->text_len, at, count);
      e->text_decoded = decoded;
    }
    if (!e->nonblank_text && !internal::AllXMLSpace(chunk)) e->nonblank_text = true;
  }
  static void OnComment(void* ud, const XML_Char*) noexcept {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (b->unmapped_) return;
    if (XNode* e = b->Open()) e->other_kids = true;
  }
  static void OnPI(void* ud, const XML_Char*, const XML_Char*) noexcept {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (!b->unmapped_) b->OtherKid();
  }
  static void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) noexcept {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (b->placed_) b->GiveUp();
    if (!b->unmapped_) b->OtherKid();
  }
  // Entities other than the predefined ones are refused, also when a DOCTYPE
  // declares them.
  static void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) noexcept {
    static_cast<TreeBuilder*>(ud)->Refuse();
  }
  static void OnSkipped(void* ud, const XML_Char*, int) noexcept { static_cast<TreeBuilder*>(ud)->Refuse(); }

  XTree& tree_;
  std::string_view src_;
  std::size_t base_;
  Feed feed_;
  bool placed_;
  XML_Parser parser_ = nullptr;
  uint32_t seen_ = 0;  // start tags so far
  std::vector<uint32_t> open_;
  std::vector<uint32_t> last_child_;  // beside open_: the last child element seen
  bool refused_ = false;
  bool unmapped_ = false;
  base::Error failure_;  // what a handler threw
};

base::Error ErrUnmapped() {
  return base::Errorf(
      "the file's XML structure could not be mapped to its bytes, so tav will not edit it; edit it by hand");
}

// A part of a text small enough to read again on its own whatever the size
// of the text.
constexpr std::size_t kSmallPart = 64 << 10;

uint32_t Shift(uint32_t pos, uint32_t from, int64_t delta) {
  return pos >= from ? static_cast<uint32_t>(static_cast<int64_t>(pos) + delta) : pos;
}

// The count items of v from at on replaced with those of with, within v's
// capacity.
template <class T>
void Replace(std::vector<T>& v, std::size_t at, std::size_t count, const std::vector<T>& with) {
  std::size_t both = std::min(count, with.size());
  std::copy(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(both),
            v.begin() + static_cast<std::ptrdiff_t>(at));
  auto rest = v.begin() + static_cast<std::ptrdiff_t>(at + both);
  if (with.size() > count) {
    v.insert(rest, with.begin() + static_cast<std::ptrdiff_t>(both), with.end());
  } else {
    v.erase(rest, rest + static_cast<std::ptrdiff_t>(count - both));
  }
}

}  // namespace

base::Result<std::optional<XTree>> ReadTree(std::string_view src, Feed feed) {
  if (internal::AllXMLSpace(src)) return std::optional<XTree>();
  // Expat places the elements in one pass; what it gives up on is read the
  // other way, whose verdict on a file stands. A byte-order mark, which
  // expat passes over and the scanner does not, is read the other way too.
  if (src.size() < UINT32_MAX && !src.starts_with("\xEF\xBB\xBF")) {
    XTree placed;
    placed.nodes.reserve(CountStartTags(src, 0) + kTreeRoom);
    auto done = TreeBuilder(placed, src, 0, feed, Positions::kPlaced).Build();
    if (done.ok() && *done) {
      FitAttrs(placed);
      return std::optional<XTree>(std::move(placed));
    }
  }
  return ReadScanned(src, feed);
}

base::Result<std::optional<XTree>> ReadScanned(std::string_view src, Feed feed) {
  if (internal::AllXMLSpace(src)) return std::optional<XTree>();
  auto tree = XmlScan(src);
  if (!tree.ok()) return tree.error();
  auto mapped = TreeBuilder(*tree, src, 0, feed).Build();
  if (!mapped.ok()) return mapped.error();
  if (!*mapped) return ErrUnmapped();
  return std::optional<XTree>(std::move(*tree));
}

namespace {

// A part of a new text read on its own into the tree of the old text.
struct Patch {
  // The elements [first, first + count) of the tree give way to the one
  // element, and its subtree, at [from, to) of the new text.
  uint32_t first = 0, count = 0;
  uint32_t from = 0, to = 0;
  uint32_t parent = kNone, next = kNone;  // of the new element, as indices of the old tree
  std::size_t depth = 0;                  // its elements above it
  // Positions of the old text move by delta from here on: the starts of
  // things from starts_from, the ends from ends_from.
  uint32_t starts_from = 0, ends_from = 0;
};

std::size_t Depth(const XTree& tree, uint32_t parent) {
  std::size_t depth = 0;
  for (uint32_t p = parent; p != kNone; p = tree.nodes[p].parent) ++depth;
  return depth;
}

// The index after the subtree of element i: the first element that starts after it ends.
uint32_t SubtreeEnd(const XTree& tree, uint32_t i) {
  auto after = std::lower_bound(tree.nodes.begin() + i, tree.nodes.end(), tree.nodes[i].end,
                                [](const XNode& n, uint32_t pos) { return n.start < pos; });
  return static_cast<uint32_t>(after - tree.nodes.begin());
}

// The part read: one element at [p.from, p.to), none when that is empty.
base::Result<XTree> ReadPart(std::string_view src, const Patch& p) {
  if (p.from == p.to) return XTree();
  std::string_view text = src.substr(0, p.to);
  auto part = XmlScan(text, p.from, p.depth);
  if (!part.ok()) return part.error();
  if (part->doctype || part->nodes.empty() || part->nodes[0].start != p.from || part->nodes[0].end != p.to) {
    return ErrUnmapped();
  }
  auto mapped = TreeBuilder(*part, text, p.from, Feed::kAtOnce).Build();
  if (!mapped.ok()) return mapped.error();
  if (!*mapped) return ErrUnmapped();
  return part;
}

bool Apply(XTree& tree, std::string_view src, const Patch& p, int64_t delta) {
  auto part = ReadPart(src, p);
  if (!part.ok()) return false;
  XTree& f = *part;
  auto new_count = static_cast<uint32_t>(f.nodes.size());
  uint32_t attr_begin =
      p.first < tree.nodes.size() ? tree.nodes[p.first].attr_begin : static_cast<uint32_t>(tree.attrs.size());
  uint32_t attr_old_end = p.count == 0 ? attr_begin : AttrsEnd(tree, p.first + p.count - 1);
  auto attr_old_count = attr_old_end - attr_begin;
  auto attr_new_count = static_cast<uint32_t>(f.attrs.size());
  // Within the room the lists were given: growing one would hold two copies.
  if (tree.nodes.size() - p.count + new_count > tree.nodes.capacity() ||
      tree.attrs.size() - attr_old_count + attr_new_count > tree.attrs.capacity()) {
    return false;
  }

  // The elements outside: positions after the change move by delta,
  // indices after the elements that give way by the change in their number.
  int64_t moved = static_cast<int64_t>(new_count) - p.count;
  int64_t attrs_moved = static_cast<int64_t>(attr_new_count) - attr_old_count;
  uint32_t index_from = p.first + p.count;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (i >= p.first && i < index_from) continue;
    XNode& n = tree.nodes[i];
    n.start = Shift(n.start, p.starts_from, delta);
    n.start_end = Shift(n.start_end, p.ends_from, delta);
    // A self-closing element's end tag is its start tag's end.
    n.end_start = Shift(n.end_start, n.self_closing ? p.ends_from : p.starts_from, delta);
    n.end = Shift(n.end, p.ends_from, delta);
    if (!n.text_decoded) n.text_at = Shift(n.text_at, p.starts_from, delta);
    if (n.parent != kNone) n.parent = Shift(n.parent, index_from, moved);
    if (n.next != kNone) n.next = Shift(n.next, index_from, moved);
    if (i >= index_from) n.attr_begin = static_cast<uint32_t>(n.attr_begin + attrs_moved);
  }
  for (std::size_t i = 0; i < tree.attrs.size(); ++i) {
    if (i >= attr_begin && i < attr_old_end) continue;
    XAttr& a = tree.attrs[i];
    a.lead = Shift(a.lead, p.starts_from, delta);
    a.val_start = Shift(a.val_start, p.starts_from, delta);
    a.val_end = Shift(a.val_end, p.starts_from, delta);
    if (!a.decoded) a.value_at = Shift(a.value_at, p.starts_from, delta);
  }

  // The part read again, in its place.
  auto decoded_at = static_cast<uint32_t>(tree.decoded.size());
  tree.decoded.append(f.decoded);
  for (uint32_t k = 0; k < new_count; ++k) {
    XNode& n = f.nodes[k];
    if (n.text_decoded) n.text_at += decoded_at;
    n.parent = k == 0 ? p.parent : n.parent + p.first;
    n.next = k == 0 ? (p.next == kNone ? kNone : Shift(p.next, index_from, moved))
                    : (n.next == kNone ? kNone : n.next + p.first);
    n.attr_begin += attr_begin;
  }
  for (XAttr& a : f.attrs) {
    if (a.decoded) a.value_at += decoded_at;
  }
  Replace(tree.nodes, p.first, p.count, f.nodes);
  Replace(tree.attrs, attr_begin, attr_old_count, f.attrs);
  return true;
}

// An element that holds much of the text is read whole: a second tree of
// it beside the first would cost more than a new tree of all.
bool SmallPart(std::size_t size, std::size_t text) { return size <= kSmallPart || size <= text / 4; }

}  // namespace

bool ReadAgain(XTree& tree, std::string_view src, const XWhere& where, int64_t delta) {
  // A document type declaration may give attributes defaults or types that
  // change how values read; only the whole text tells.
  if (src.size() >= UINT32_MAX || tree.doctype) return false;
  uint32_t parent = where.parent;
  if (parent < tree.nodes.size() && FirstChild(tree, parent) != kNone) {
    // A new last child, after the children there are: the parent's text
    // and kinds of children stay as they are.
    if (where.lead >= delta) return false;
    auto to = static_cast<int64_t>(where.at) + delta;
    if (to > static_cast<int64_t>(src.size()) || !SmallPart(static_cast<std::size_t>(delta), src.size())) {
      return false;
    }
    Patch p;
    p.first = SubtreeEnd(tree, parent);
    uint32_t last = p.first - 1;
    while (tree.nodes[last].parent != parent) last = tree.nodes[last].parent;
    p.from = where.at + where.lead;
    p.to = static_cast<uint32_t>(to);
    p.parent = parent;
    p.depth = Depth(tree, parent);
    // The children before it end at or before where it goes.
    p.starts_from = where.at;
    p.ends_from = where.at + 1;
    if (!Apply(tree, src, p, delta)) return false;
    tree.nodes[last].next = p.first;
    return true;
  }
  uint32_t gone = where.removed;
  if (gone != kNone && gone < tree.nodes.size() && tree.nodes[gone].parent != kNone &&
      FirstChild(tree, tree.nodes[gone].parent) != gone) {
    // An element after the first child left, with the white space before
    // it: its parent's text, which ends at the first child, stays.
    const XNode& old = tree.nodes[gone];
    uint32_t prev = gone - 1;
    while (tree.nodes[prev].parent != old.parent) prev = tree.nodes[prev].parent;
    auto cut = static_cast<int64_t>(old.end) + delta;
    if (cut < tree.nodes[prev].end || cut > old.start) return false;
    Patch p;
    p.first = gone;
    p.count = SubtreeEnd(tree, gone) - gone;
    p.starts_from = p.ends_from = old.end;
    uint32_t next = old.next == kNone ? kNone : old.next - p.count;
    if (!Apply(tree, src, p, delta)) return false;
    tree.nodes[prev].next = next;
    return true;
  }
  // The document element is the whole text anyway.
  uint32_t node = where.node;
  if (node == 0 || node >= tree.nodes.size()) return false;
  const XNode& old = tree.nodes[node];
  auto new_end = static_cast<int64_t>(old.end) + delta;
  if (new_end <= old.start || static_cast<std::size_t>(new_end) > src.size() ||
      !SmallPart(static_cast<std::size_t>(new_end - old.start), src.size())) {
    return false;
  }
  Patch p;
  p.first = node;
  p.count = SubtreeEnd(tree, node) - node;
  p.from = old.start;
  p.to = static_cast<uint32_t>(new_end);
  p.parent = old.parent;
  p.next = old.next;
  p.depth = Depth(tree, old.parent);
  p.starts_from = p.ends_from = old.end;
  return Apply(tree, src, p, delta);
}

}  // namespace tav::mergefile::xml_internal
