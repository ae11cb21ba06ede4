// The parts of the "yaml" driver: the reader of the syntax over libyaml
// (yaml_read.cpp), the model of the intended result it verifies edits with
// (yaml_model.cpp) and the editor of the text (yaml_edit.cpp); yaml.cpp
// joins them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mergefile/mutation.h"
#include "mergefile/textdriver.h"

namespace tav::mergefile::yaml_internal {

// ---- The reader ----

enum class YKind : uint8_t { kSequence, kMapping, kScalar, kAlias };

// A node's children, listed when asked for (YTree::Kids).
class KidList {
 public:
  KidList() = default;
  explicit KidList(std::vector<uint32_t> kids) : kids_(std::move(kids)) {}
  std::size_t size() const { return kids_.size(); }
  bool empty() const { return kids_.empty(); }
  uint32_t operator[](std::size_t i) const { return kids_[i]; }
  uint32_t back() const { return kids_.back(); }
  auto begin() const { return kids_.begin(); }
  auto end() const { return kids_.end(); }

 private:
  std::vector<uint32_t> kids_;
};

// The tags the core schema resolves to, by number, and none (an alias's);
// a tag of the file's own has a number from kOwnTags on.
enum YTag : uint16_t { kStrTag, kNullTag, kBoolTag, kIntTag, kFloatTag, kMapTag, kSeqTag, kNoTag, kOwnTags };

// One node in four words. Where a node's text is, and most of its text,
// come from the text it was read from: a scalar whose value is its token
// (without quotes) keeps no copy, and lines and columns are found from
// the node's first byte when asked. The tree answers for what a node
// refers to (YTree::Value, Kids, Tag, Line ...).
struct YNode {
  // Where the node is in the text (bytes): from its first character (its
  // anchor or tag when it has one) to the end of a scalar's or an alias's
  // token, quotes included, or of a flow collection's closing bracket; a
  // block collection ends where it starts.
  uint32_t start = 0, end = 0;
  // A scalar's value not in the text (its number in YTree's ValueStore), or
  // the line of an empty value that belongs to the line before its mark
  // (line_before); for a collection, the index after the last node it holds
  // (its children follow it in the tree, each with what it holds).
  uint32_t ref = 0;
  uint16_t tag = kStrTag;
  YKind kind : 2 = YKind::kScalar;
  bool tagged : 1 = false, double_quoted : 1 = false, single_quoted : 1 = false, literal : 1 = false,
                folded : 1 = false, flow : 1 = false, plain : 1 = false, anchored : 1 = false;
  bool in_text : 1 = false;      // the value is the token's text (quotes aside)
  bool empty : 1 = false;        // the value is empty
  bool line_before : 1 = false;  // ref holds the line
  bool filled : 1 = false;       // a collection with children
};
static_assert(sizeof(YNode) == 16);

// A list that grows in blocks, from 16 items to 4096, so that what it holds
// never moves and a small text costs little. A block's items are made as
// they are added.
template <class T>
class BlockList {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) {
    auto [b, off] = Locate(i);
    return blocks_[b][off];
  }
  const T& operator[](std::size_t i) const {
    auto [b, off] = Locate(i);
    return blocks_[b][off];
  }
  void push_back(T v) {
    if (left_ == 0) {
      auto [b, off] = Locate(size_);
      std::size_t n = b < kRampBlocks ? kFirst << b : kMax;
      blocks_.emplace_back(static_cast<T*>(::operator new[](n * sizeof(T))));
      next_ = blocks_.back().get() + off;
      left_ = n - off;
    }
    new (next_++) T(std::move(v));
    --left_;
    ++size_;
  }

 private:
  static constexpr std::size_t kFirst = 16, kMax = 4096, kRampBlocks = 9;
  static constexpr std::size_t kRamp = kFirst * ((std::size_t{1} << kRampBlocks) - 1);  // the ramp's items
  static std::pair<std::size_t, std::size_t> Locate(std::size_t i) {
    if (i < kRamp) {
      std::size_t b = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
      return {b, i - kFirst * ((std::size_t{1} << b) - 1)};
    }
    return {kRampBlocks + (i - kRamp) / kMax, (i - kRamp) % kMax};
  }

  struct Free {
    void operator()(T* p) const { ::operator delete[](p); }
  };
  std::vector<std::unique_ptr<T[], Free>> blocks_;
  std::size_t size_ = 0;
  T* next_ = nullptr;  // the next free item of the last block, and how many are left
  std::size_t left_ = 0;
};

// The values of a tree that are not bytes of its text, each kept once with
// its length before it, four-byte aligned, in blocks that grow from 1 KiB
// to 64 KiB (a longer value has a block of its own): a node finds its value
// by a number of four bytes rather than by a view of sixteen, which is much
// of a tree of many multi-line scalars. Numbers reach 16 GiB of values, more
// than a text of 4 GiB can give.
class ValueStore {
 public:
  // Keeps s; the number to find it by, never 0 (0 when the store is full).
  uint32_t Add(std::string_view s) {
    std::size_t head = s.size() < 0x80 ? 1 : s.size() < 0x4000 ? 2 : s.size() < 0x200000 ? 3 : 5;
    std::size_t need = head + s.size(), block = 0, at = 0;
    if (need > kBlock) {
      // A block of its own, which takes a number's worth of a block.
      block = blocks_.size();
      if (block >= kMaxBlocks) return 0;
      blocks_.emplace_back(new char[need]);
    } else {
      at = (used_ + 3) & ~std::size_t{3};
      if (blocks_.empty() || at + need > cap_) {
        if (blocks_.size() >= kMaxBlocks) return 0;
        cap_ = std::max(need, std::min(kBlock, cap_ == 0 ? std::size_t{1024} : cap_ * 2));
        blocks_.emplace_back(new char[cap_]);
        current_ = blocks_.size() - 1;
        at = 0;
      }
      block = current_;
      used_ = at + need;
    }
    char* p = blocks_[block].get() + at;
    // The length in seven-bit groups, the lowest first; a set high bit says
    // another group follows.
    std::size_t len = s.size();
    for (std::size_t k = 0; k + 1 < head; ++k, len >>= 7) *p++ = static_cast<char>(0x80 | (len & 0x7F));
    *p++ = static_cast<char>(len);
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return static_cast<uint32_t>((block << kSlotBits | at >> 2) + 1);
  }
  std::string_view Get(uint32_t ref) const {
    std::size_t r = ref - 1;
    const char* p = blocks_[r >> kSlotBits].get() + ((r & ((std::size_t{1} << kSlotBits) - 1)) << 2);
    std::size_t len = 0;
    for (int shift = 0;; shift += 7) {
      auto c = static_cast<unsigned char>(*p++);
      len |= std::size_t{c & 0x7Fu} << shift;
      if (c < 0x80) break;
    }
    return {p, len};
  }

 private:
  static constexpr std::size_t kBlock = 64 << 10, kSlotBits = 14, kMaxBlocks = std::size_t{1} << (32 - kSlotBits);
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t current_ = 0, used_ = 0, cap_ = 0;  // the block being filled, its bytes used and its size
};

// Nodes are kept flat so that deep documents need no deep recursion. The
// tree refers to the text it was read from, which must outlive it (or be
// given again with Rebase where it moved); the texts and child lists it
// keeps itself share a few large blocks rather than an allocation each.
class YTree {
 public:
  BlockList<YNode> nodes;
  std::ptrdiff_t root = -1;

  const YNode& at(std::size_t i) const { return nodes[i]; }

  // The same text, now at another place.
  void Rebase(std::string_view text) { text_ = text; }

  // A scalar's or an alias's text; empty for a collection.
  std::string_view Value(const YNode& n) const {
    if (n.kind == YKind::kMapping || n.kind == YKind::kSequence) return {};
    if (!n.in_text) return values_.Get(n.ref);
    std::size_t q = n.kind == YKind::kAlias ? 1 : (n.double_quoted || n.single_quoted) ? 1 : 0;
    std::size_t e = n.kind == YKind::kAlias ? n.end : n.end - q;
    return text_.substr(n.start + q, e - n.start - q);
  }
  // The children of node i: a mapping's keys and values in turn, or a
  // list's items.
  KidList Kids(std::size_t i) const {
    std::vector<uint32_t> kids;
    for (std::size_t k = i + 1; k < End(i); k = End(k)) kids.push_back(static_cast<uint32_t>(k));
    return KidList(std::move(kids));
  }
  std::size_t KidCount(std::size_t i) const {
    std::size_t count = 0;
    for (std::size_t k = i + 1; k < End(i); k = End(k)) ++count;
    return count;
  }
  // The index after node i and what it holds: its next sibling's.
  std::size_t End(std::size_t i) const {
    const YNode& n = nodes[i];
    return n.kind == YKind::kMapping || n.kind == YKind::kSequence ? n.ref : i + 1;
  }
  std::string_view Tag(const YNode& n) const {
    static constexpr std::string_view kKnown[] = {"!!str",   "!!null", "!!bool", "!!int",
                                                  "!!float", "!!map",  "!!seq",  ""};
    return n.tag < kOwnTags ? kKnown[n.tag] : tags_[n.tag - kOwnTags];
  }
  // The anchor node i defines; empty for none.
  std::string_view Anchor(std::size_t i) const {
    if (!nodes[i].anchored) return {};
    auto it = std::lower_bound(anchors_.begin(), anchors_.end(), std::pair<uint32_t, std::string_view>(i, {}),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it == anchors_.end() || it->first != i ? std::string_view() : it->second;
  }

  // The lines of the text read, each with its line break.
  std::size_t LineCount() const {
    const std::vector<uint32_t>& starts = Starts();
    std::size_t n = starts.size();
    return n > 0 && starts.back() == text_.size() ? n - 1 : n;
  }
  std::size_t LineStart(std::size_t i) const { return i < LineCount() ? Starts()[i] : text_.size(); }
  std::string_view LineText(std::size_t i) const { return text_.substr(LineStart(i), LineStart(i + 1) - LineStart(i)); }

  // The line of a byte of the text (from 1).
  std::size_t LineOf(std::size_t off) const {
    const std::vector<uint32_t>& starts = Starts();
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin());
  }
  // Where a node starts (line and character column, from 1).
  std::size_t Line(const YNode& n) const { return n.line_before ? n.ref : LineOf(n.start); }
  std::size_t Column(const YNode& n) const;
  // The line of a node's last character (a quoted or plain scalar may
  // continue on lines that are not indented deeper than its key; a flow
  // collection ends at its bracket).
  std::size_t LastLine(const YNode& n) const { return n.line_before ? n.ref : LineOf(LastByte(n)); }
  // A byte on the line of the node's last character.
  static std::size_t LastByte(const YNode& n) {
    bool spans = (n.kind == YKind::kScalar && n.end > n.start) ||
                 ((n.kind == YKind::kMapping || n.kind == YKind::kSequence) && n.flow);
    return spans ? n.end - 1 : n.start;
  }

 private:
  friend class Parser;

  // Lists the first byte of each line of text.
  void IndexLines(std::string_view text);
  // The first byte of each line of the text read, which the reader lists.
  const std::vector<uint32_t>& Starts() const { return line_starts_; }

  // Blocks grow from 1 KiB to 1 MiB; a request of more than 64 KiB has a
  // block of its own.
  void* Alloc(std::size_t n, std::size_t align) {
    if (n > (64u << 10)) {
      big_.emplace_back(new char[n]);
      return big_.back().get();
    }
    std::size_t at = (used_ + align - 1) / align * align;
    if (blocks_.empty() || at + n > cap_) {
      cap_ = std::max(n, blocks_.empty() ? 1024 : std::min<std::size_t>(cap_ * 2, 1u << 20));
      blocks_.emplace_back(new char[cap_]);
      at = 0;
    }
    used_ = at + n;
    return blocks_.back().get() + at;
  }
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  std::string_view text_;
  std::vector<uint32_t> line_starts_;
  ValueStore values_;
  std::vector<std::string_view> tags_;
  std::vector<std::pair<uint32_t, std::string_view>> anchors_;  // by node
  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0, cap_ = 0;  // of the last block
};

// Mappings and lists nested deeper than this are refused as soon as the
// reader meets them: libyaml's bookkeeping grows with the depth, so a hostile
// file of tens of thousands of levels would take minutes to read.
constexpr std::size_t kMaxNesting = 256;

struct ReadResult {
  enum Status { kOK, kFailed, kMore, kTooDeep, kTooBig } status = kOK;
  std::string message;  // for kFailed
  YTree tree;
};

// The most tags of its own a file may use; the tree numbers them.
constexpr std::size_t kMaxOwnTags = UINT16_MAX - kOwnTags;

// libyaml's reading of the first document of a text, and whether another
// follows. The tree refers to the text.
ReadResult ReadDocument(std::string_view text);

// The tag of a plain scalar by the YAML 1.2 core schema.
YTag ResolvePlain(std::string_view s);

// The root of the text's single document (none for no document), or a refusal.
base::Result<YTree> YamlRoot(std::string_view text);

inline bool IsEmptyValue(const YNode& n) { return n.kind == YKind::kScalar && n.tag == kNullTag && n.empty; }
// An empty value with a tag or an anchor: whatever is written under it
// would take them.
inline bool IsDecoratedEmpty(const YNode& n) { return IsEmptyValue(n) && (n.tagged || n.anchored); }

// The byte offset after the first n characters of s.
std::size_t ByteCol(std::string_view s, std::size_t n);

// Whether the node that starts at line and column (both from 1) is a key
// written after an explicit "?" indicator, from libyaml's tokens (its
// events do not tell). The scan stops at the node.
bool ExplicitKeyAt(std::string_view text, std::size_t line, std::size_t column);

// ---- The model ----
//
// What the mutations should make of the file: the tree read before the
// first mutation, with the nodes the mutations change copied and changed
// beside it. Only the mappings on the mutations' paths are copied, so the
// model costs little more than the tree it starts from.

struct YM {
  YKind kind = YKind::kScalar;
  std::string tag, value;
  std::vector<std::string> keys;
  std::vector<std::ptrdiff_t> vals;  // -1 for none
};

class YModel {
 public:
  explicit YModel(const YTree& base) : base_(base), root_(base.root), copied_(base.nodes.size(), false) {}

  // Nothing was made or changed: the model is the tree it starts from.
  bool Untouched() const { return made_.empty() && root_ == base_.root; }

  std::ptrdiff_t Root() const { return root_; }
  void SetRoot(std::ptrdiff_t r) { root_ = r; }

  std::ptrdiff_t Add(YM m) {
    made_.push_back(std::move(m));
    return static_cast<std::ptrdiff_t>(base_.nodes.size() + made_.size() - 1);
  }

  // A node to change: a node of the tree is copied on its first change.
  YM& Mut(std::ptrdiff_t i) {
    if (const YM* y = Made(i)) return const_cast<YM&>(*y);
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    YM y;
    y.kind = n.kind;
    y.tag = base_.Tag(n);
    y.value = Value(i);
    KidList kids = base_.Kids(static_cast<std::size_t>(i));
    if (n.kind == YKind::kSequence) {
      for (std::size_t k : kids) y.vals.push_back(static_cast<std::ptrdiff_t>(k));
    } else if (n.kind == YKind::kMapping) {
      for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
        y.keys.emplace_back(base_.Value(base_.nodes[kids[k]]));
        y.vals.push_back(static_cast<std::ptrdiff_t>(kids[k + 1]));
      }
    }
    copies_[static_cast<std::size_t>(i)] = Add(std::move(y));
    copied_[static_cast<std::size_t>(i)] = true;
    return made_.back();
  }

  // Reading, whether the node is the tree's or made by a mutation.
  YKind Kind(std::ptrdiff_t i) const {
    const YM* y = Made(i);
    return y ? y->kind : base_.nodes[static_cast<std::size_t>(i)].kind;
  }
  std::string_view Tag(std::ptrdiff_t i) const {
    const YM* y = Made(i);
    return y ? std::string_view(y->tag) : base_.Tag(base_.nodes[static_cast<std::size_t>(i)]);
  }
  // A scalar's or alias's text; empty for a collection.
  std::string_view Value(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->value;
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kScalar || n.kind == YKind::kAlias ? base_.Value(n) : std::string_view();
  }
  std::size_t Size(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->vals.size();
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kMapping ? BaseKids(i).size() / 2 : BaseKids(i).size();
  }
  // The k-th key of a mapping, and the k-th value (or element).
  std::string_view KeyAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->keys[k];
    return base_.Value(base_.nodes[BaseKids(i)[2 * k]]);
  }
  std::ptrdiff_t ValAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->vals[k];
    if (found_.map == i && found_.k == k) return static_cast<std::ptrdiff_t>(base_.End(found_.key));
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return static_cast<std::ptrdiff_t>(n.kind == YKind::kMapping ? BaseKids(i)[2 * k + 1] : BaseKids(i)[k]);
  }
  // The index of the first key equal to name, or -1.
  std::ptrdiff_t Find(std::ptrdiff_t i, std::string_view name) const {
    if (Made(i) == nullptr) {
      // A mapping of the tree: its keys are walked in place, and the key
      // found is kept for ValAt.
      auto at = static_cast<std::size_t>(i);
      std::size_t k = 0;
      for (std::size_t key = at + 1; key < base_.End(at); key = base_.End(base_.End(key)), ++k) {
        if (base_.Value(base_.nodes[key]) != name) continue;
        found_ = {i, k, key};
        return static_cast<std::ptrdiff_t>(k);
      }
      return -1;
    }
    for (std::size_t k = 0; k < Size(i); ++k) {
      if (KeyAt(i, k) == name) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
  }
  // None, or an empty value.
  bool Empty(std::ptrdiff_t i) const {
    return i < 0 || (Kind(i) == YKind::kScalar && Tag(i) == "!!null" && Value(i).empty());
  }
  // Gone from the comparison: none, an empty value or a mapping with no keys.
  bool Gone(std::ptrdiff_t i) const { return Empty(i) || (Kind(i) == YKind::kMapping && Size(i) == 0); }

  // The tree's node i when no mutation made or copied it, else null.
  const YNode* Unchanged(std::ptrdiff_t i) const {
    if (i < 0 || Made(i) != nullptr) return nullptr;
    return &base_.nodes[static_cast<std::size_t>(i)];
  }
  const YTree& Tree() const { return base_; }

 private:
  // The children of the tree's node i; those of the last node asked for
  // are kept, as callers go through one node's children in turn.
  const KidList& BaseKids(std::ptrdiff_t i) const {
    if (kids_of_ != i) {
      kids_ = base_.Kids(static_cast<std::size_t>(i));
      kids_of_ = i;
    }
    return kids_;
  }

  const YM* Made(std::ptrdiff_t i) const {
    std::size_t n = base_.nodes.size();
    auto u = static_cast<std::size_t>(i);
    if (u >= n) return &made_[u - n];
    if (!copied_[u]) return nullptr;
    auto it = copies_.find(u);
    return it == copies_.end() ? nullptr : &made_[static_cast<std::size_t>(it->second) - n];
  }

  const YTree& base_;
  std::ptrdiff_t root_;
  std::deque<YM> made_;  // references stay valid while it grows
  std::unordered_map<std::size_t, std::ptrdiff_t> copies_;
  std::vector<bool> copied_;  // per node of the tree: whether copies_ holds it
  mutable std::ptrdiff_t kids_of_ = -1;
  mutable KidList kids_;
  // The last key Find found in a mapping of the tree: its index among the
  // keys, and the node.
  struct Found {
    std::ptrdiff_t map = -1;
    std::size_t k = 0, key = 0;
  };
  mutable Found found_;
};

// Whether the tree read back equals the model: the same kinds, tags and
// texts, the same keys in order and the same children in order; an empty
// value, an empty mapping and nothing at all count as the same.
bool Equal(const YModel& m, const YTree& t);

// What one mutation should make of the model.
void ModelApply(YModel& m, Op op, const Path& path, const std::string& value);

// ---- The editor ----

struct YAMLDoc : TextDocument {
  // The reader's tree of src, kept from the last reading until src changes.
  std::shared_ptr<YTree> tree;

  base::Error Read() {
    if (tree) return {};
    auto t = YamlRoot(src);
    if (!t.ok()) return t.error();
    tree = std::make_shared<YTree>(std::move(*t));
    return {};
  }
};

// A text as a YAML scalar: plain where it reads back as the same text,
// else (or when quoted is set) double-quoted.
std::string YamlScalar(std::string_view text, bool quoted = false);

// One mutation on the document's text; the tree is dropped when it changed
// the text, whose former value goes to replaced when it is given (which
// stays empty when the text did not change).
base::Error ApplyOne(YAMLDoc& doc, const Mutation& m, std::optional<std::string>* replaced = nullptr);

}  // namespace tav::mergefile::yaml_internal
