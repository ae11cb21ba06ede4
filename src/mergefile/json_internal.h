// What the layers of the "json" driver share: the position-keeping reader,
// the document and the editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mergefile/mutation.h"
#include "mergefile/textdriver.h"

namespace tav::mergefile::json_internal {

// One value of the file and its byte range (a string's range holds its
// quotes). The nodes of a file sit in one vector in document order; a
// container names its first item and each item the next one, so a file
// costs a few words per value and no allocation per value.
struct JNode {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t start = 0, end = 0;
  uint32_t key_start = 0;  // a member's name token (objects' items only)
  uint32_t first = kNone;  // a container's first item
  uint32_t next = kNone;   // the next item of the same container
};

// What a node is, from its first byte: '{' object, '[' array, '"' string,
// 'v' number, true, false or null.
inline char KindOf(std::string_view src, const JNode& n) {
  char c = src[n.start];
  return c == '{' || c == '[' || c == '"' ? c : 'v';
}

struct JTree {
  std::vector<JNode> nodes;
  uint32_t root = JNode::kNone;  // none when the text holds only white space
};

// The tree of a file without its byte-order mark.
base::Result<JTree> ParseBody(std::string_view src);
// The text of a string token (quotes included) that the reader accepted.
std::string DecodeString(std::string_view token);
// A JSON string as a standard writer gives it without HTML escaping.
std::string EncodeString(std::string_view s);

struct JSONDoc : TextDocument {
  JTree tree;
  bool HasRoot() const { return tree.root != JNode::kNone; }
};

// One change of a text: the bytes [start, end) become text. scalar names
// the node whose token the change replaces by a string token, when it
// does only that; within the container whose brackets hold the change.
struct JChange {
  std::size_t start = 0, end = 0;
  std::string text;
  uint32_t scalar = JNode::kNone;
  uint32_t within = JNode::kNone;
};

// Refuses a mutation the driver cannot apply (text that is not UTF-8, a
// match on the last step of a set or append).
base::Error CheckMutation(const Mutation& m);
// The change one mutation makes; none when the text already holds it.
base::Result<std::optional<JChange>> ApplyOne(const JSONDoc& doc, const Mutation& m);
// The change made to the text in place, in room kept beyond its end where
// there is enough.
void Change(std::string& src, const JChange& change);
// After Change: the tree of the changed text made from the tree of the text
// before, when the change replaced a scalar with a string token that reads
// as one on its own, or lies within a container that reads again on its
// own: the rest of the tree moves along. False, and the tree untouched,
// when the whole text must be read again.
bool ReadAgain(JTree& tree, std::string_view src, const JChange& change);

}  // namespace tav::mergefile::json_internal
