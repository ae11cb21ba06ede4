// The position-keeping JSON reader of the "json" driver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tav::mergefile::json_internal {

struct JMember;

// One value of the file and its byte range (a string's range holds its quotes).
struct JNode {
  char kind = 'v';  // '{' object, '[' array, '"' string, 'v' number, true, false or null
  std::size_t start = 0, end = 0;
  std::vector<JMember> members;  // objects, in file order, duplicates kept
  std::vector<JNode> elems;      // arrays
};

struct JMember {
  std::string key;  // decoded
  std::size_t key_start = 0, key_end = 0;
  JNode val;
};

// The top-level value of a file without its byte-order mark; none when the
// text holds only white space.
base::Result<std::optional<JNode>> ParseBody(std::string_view src);
// The text of a string token (quotes included) that the reader accepted.
std::string DecodeString(std::string_view token);
// A JSON string as a standard writer gives it without HTML escaping.
std::string EncodeString(std::string_view s);

}  // namespace tav::mergefile::json_internal
