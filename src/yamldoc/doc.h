// A YAML document read into a tree that is only looked at, from libyaml's
// events, with caps: the input's size, the nesting depth, the number of
// nodes and scalar bytes as aliases expand them (an alias bomb ends in an
// error at once, never in exhausted memory), and, on request, no anchors at
// all. An alias shares its anchor's node instead of copying it, so memory
// follows the input's size; the caps bound what a walk over the expanded tree
// meets. Nodes live in one arena: the tree is freed, and walked by Walk,
// without native recursion.
//
//   auto doc = yamldoc::Parse(text);
//   if (!doc.ok()) return doc.error();
//   if (const yamldoc::Node* name = (*doc)->Root().Member("name")) ...
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tav::yamldoc {

enum class Kind { kNull, kScalar, kSequence, kMapping };

// One node. A plain scalar without a tag that YAML reads as null ("", "~",
// "null") is a kNull node; every other scalar is kScalar.
struct Node {
  Kind kind = Kind::kNull;
  // "?" for a plain node without a tag, "!" for a quoted scalar without one,
  // else the tag as resolved ("tag:yaml.org,2002:str", "!local").
  std::string tag = "?";
  std::string value;               // scalars and nulls: the text as read
  int line = 1;                    // where the node starts; an alias shares its anchor's node and line
  std::vector<const Node*> items;  // a sequence's items; a mapping's keys and values, alternating

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  // Whether the scalar was written in quotes (or with the bare "!" tag).
  bool Quoted() const { return tag == "!"; }
  // Items of a sequence, entries of a mapping.
  std::size_t size() const { return kind == Kind::kMapping ? items.size() / 2 : items.size(); }
  const Node& Key(std::size_t i) const { return *items[2 * i]; }
  const Node& Value(std::size_t i) const { return *items[2 * i + 1]; }
  // A mapping's value under the first scalar or null key with this text;
  // null when there is none or this is no mapping.
  const Node* Member(std::string_view key) const;
};

struct Limits {
  std::size_t MaxBytes = 16 << 20;
  std::size_t MaxDepth = 256;
  std::size_t MaxNodes = 1 << 20;         // as aliases expand them
  std::size_t MaxScalarBytes = 64 << 20;  // as aliases expand them
  bool Anchors = true;                    // false: anchors and aliases are refused
};

class Document {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  const Node& Root() const { return *root_; }

 private:
  Document() = default;
  friend class Builder;
  std::deque<Node> nodes_;  // stable addresses; freed one by one
  const Node* root_ = nullptr;
};

// The first document of text; an empty stream is a null node. Errors read
// "yaml: line N: ..." where a line is known.
base::Result<std::shared_ptr<const Document>> Parse(std::string_view text, const Limits& limits = {});

// Visits root and everything below it, depth first, in document order,
// without native recursion: enter(node, depth) for every node (an alias's
// node once per use), leave(node) after the items of a collection. enter may
// answer false to skip a collection's items (leave is then not called for it).
template <class Enter, class Leave>
void Walk(const Node& root, Enter enter, Leave leave) {
  struct Frame {
    const Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Node& n) {
    bool descend = enter(n, stack.size());
    if (descend && (n.IsSequence() || n.IsMapping())) stack.push_back({&n, 0});
  };
  visit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->items.size()) {
      const Node* done = top.node;
      stack.pop_back();
      leave(*done);
      continue;
    }
    visit(*top.node->items[top.next++]);
  }
}

}  // namespace tav::yamldoc
