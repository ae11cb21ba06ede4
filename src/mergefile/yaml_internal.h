// The parts of the "yaml" driver: the reader of the syntax (yaml_read.cpp),
// the model of the intended result it verifies edits with (yaml_model.cpp)
// and the editor of the text (yaml_edit.cpp); yaml.cpp joins them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mergefile/mutation.h"
#include "mergefile/textdriver.h"

namespace tav::mergefile::yaml_internal {

// ---- The reader ----

enum class YKind { kSequence, kMapping, kScalar, kAlias };

// A node's children, kept by the tree with their count just before them.
class KidList {
 public:
  KidList() = default;
  explicit KidList(const uint32_t* p) : p_(p) {}
  std::size_t size() const { return p_ == nullptr ? 0 : p_[-1]; }
  bool empty() const { return size() == 0; }
  uint32_t operator[](std::size_t i) const { return p_[i]; }
  uint32_t back() const { return p_[size() - 1]; }
  const uint32_t* begin() const { return p_; }
  const uint32_t* end() const { return p_ + size(); }

 private:
  const uint32_t* p_ = nullptr;
};

struct YNode {
  YKind kind = YKind::kScalar;
  bool tagged = false, double_quoted = false, single_quoted = false, literal = false, folded = false, flow = false,
       plain = false;
  // Texts and children are kept by the tree (YTree::Keep) or literals.
  std::string_view tag;
  const char* anchor = nullptr;  // none, or a name ended by a NUL
  std::string_view value;
  KidList kids;  // mapping: key, value, key, value ...
  uint32_t line = 1, column = 1;
  // The line of a scalar's last character (a quoted or plain scalar may
  // continue on lines that are not indented deeper than its key).
  uint32_t last_line = 1;
};

// A list that grows in blocks, from 16 items to 4096, so that what it holds
// never moves and a small text costs little.
template <class T>
class BlockList {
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
    auto [b, off] = Locate(size_);
    if (b == blocks_.size()) blocks_.emplace_back(new T[b < kRampBlocks ? kFirst << b : kMax]);
    blocks_[b][off] = std::move(v);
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

  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Nodes are kept flat so that deep documents need no deep recursion. The
// texts and child lists of all nodes share a few large blocks rather than
// an allocation each.
struct YTree {
  BlockList<YNode> nodes;
  std::ptrdiff_t root = -1;

  const YNode& at(std::size_t i) const { return nodes[i]; }
  // A tag, kept once where it stays.
  std::string_view Own(std::string_view s) {
    for (std::string_view known : {"!!str", "!!null", "!!bool", "!!int", "!!float", "!!map", "!!seq"}) {
      if (s == known) return known;
    }
    return Keep(s);
  }
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  // A name ended by a NUL; null for an empty one.
  const char* KeepName(std::string_view s) {
    if (s.empty()) return nullptr;
    char* p = static_cast<char*>(Alloc(s.size() + 1, 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
  }
  KidList Keep(const std::vector<uint32_t>& kids) {
    if (kids.empty()) return {};
    auto* p = static_cast<uint32_t*>(Alloc((kids.size() + 1) * sizeof(uint32_t), alignof(uint32_t)));
    p[0] = static_cast<uint32_t>(kids.size());
    std::memcpy(p + 1, kids.data(), kids.size() * sizeof(uint32_t));
    return KidList(p + 1);
  }

 private:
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

  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0, cap_ = 0;  // of the last block
};

// Mappings and lists nested deeper than this are refused as soon as the
// reader meets them: libyaml's bookkeeping grows with the depth, so a hostile
// file of tens of thousands of levels would take minutes to read.
constexpr std::size_t kMaxNesting = 256;

struct ReadResult {
  enum Status { kOK, kFailed, kMore, kTooDeep } status = kOK;
  std::string message;  // for kFailed
  YTree tree;
};

// The first document of a text, and whether another follows.
ReadResult ReadDocument(std::string_view text);

// The root of the text's single document (none for no document), or a refusal.
base::Result<YTree> YamlRoot(std::string_view text);

inline bool IsEmptyValue(const YNode& n) { return n.kind == YKind::kScalar && n.tag == "!!null" && n.value.empty(); }
// An empty value with a tag or an anchor: whatever is written under it
// would take them.
inline bool IsDecoratedEmpty(const YNode& n) { return IsEmptyValue(n) && (n.tagged || n.anchor != nullptr); }

// The byte offset after the first n characters of s.
std::size_t ByteCol(std::string_view s, std::size_t n);

// Whether the node that starts at line and column (both from 1) is a key
// written after an explicit "?" indicator, from libyaml's tokens. The scan
// stops at the node.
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
    y.tag = n.tag;
    y.value = Value(i);
    if (n.kind == YKind::kSequence) {
      for (std::size_t k : n.kids) y.vals.push_back(static_cast<std::ptrdiff_t>(k));
    } else if (n.kind == YKind::kMapping) {
      for (std::size_t k = 0; k + 1 < n.kids.size(); k += 2) {
        y.keys.emplace_back(base_.nodes[n.kids[k]].value);
        y.vals.push_back(static_cast<std::ptrdiff_t>(n.kids[k + 1]));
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
    return y ? std::string_view(y->tag) : std::string_view(base_.nodes[static_cast<std::size_t>(i)].tag);
  }
  // A scalar's or alias's text; empty for a collection.
  std::string_view Value(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->value;
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kScalar || n.kind == YKind::kAlias ? std::string_view(n.value) : std::string_view();
  }
  std::size_t Size(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->vals.size();
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kMapping ? n.kids.size() / 2 : n.kids.size();
  }
  // The k-th key of a mapping, and the k-th value (or element).
  std::string_view KeyAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->keys[k];
    return base_.nodes[base_.nodes[static_cast<std::size_t>(i)].kids[2 * k]].value;
  }
  std::ptrdiff_t ValAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->vals[k];
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return static_cast<std::ptrdiff_t>(n.kind == YKind::kMapping ? n.kids[2 * k + 1] : n.kids[k]);
  }
  // The index of the first key equal to name, or -1.
  std::ptrdiff_t Find(std::ptrdiff_t i, std::string_view name) const {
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
  std::shared_ptr<const YTree> tree;

  base::Error Read() {
    if (tree) return {};
    auto t = YamlRoot(src);
    if (!t.ok()) return t.error();
    tree = std::make_shared<const YTree>(std::move(*t));
    return {};
  }
};

// A text as a YAML scalar: plain where it reads back as the same text,
// else double-quoted.
std::string YamlScalar(std::string_view text);

// One mutation on the document's text; the tree is dropped when it changed
// the text.
base::Error ApplyOne(YAMLDoc& doc, const Mutation& m);

}  // namespace tav::mergefile::yaml_internal
