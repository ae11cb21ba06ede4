// The position-keeping JSON reader of the "json" driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

}  // namespace tav::mergefile::json_internal
