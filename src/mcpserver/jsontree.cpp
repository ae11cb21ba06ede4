#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/write.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {
namespace {

// An integer in the 64-bit ranges as its digits, any other number as a
// double written the shortest way (null when a double cannot hold it).
json normalNumber(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    int64_t n = 0;
    if (auto [p, ec] = std::from_chars(first, last, n); ec == std::errc() && p == last) return n;
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return u;
  }
  double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return nullptr;
  return d;
}

}  // namespace

json jsonTree(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return nullptr;
  json root = std::move(*value);
  // A walk with a stack keeps deep nesting off the native stack.
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* n = pending.back();
    pending.pop_back();
    if (n->is_number()) {
      *n = normalNumber(n->text());
    } else if (n->is_array() || n->is_object()) {
      for (json& child : *n) pending.push_back(&child);
    }
  }
  return root;
}

}  // namespace tav::mcpserver
