#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {
namespace {

json scalar(const ::tav::json::Value& v) {
  using ::tav::json::Kind;
  switch (v.kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return *v.Bool();
    case Kind::kString: return *v.String();
    default: break;
  }
  std::string_view raw = v.Raw();
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    int64_t n = 0;
    if (auto [p, ec] = std::from_chars(first, last, n); ec == std::errc() && p == last) return n;
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return u;
  }
  if (auto d = v.Float64()) return *d;
  return nullptr;
}

// One open container: its place in the tree and what is left to convert.
struct frame {
  json* target;
  std::vector<::tav::json::Value> elements;
  std::vector<::tav::json::Member> members;
  size_t next = 0;
};

}  // namespace

json jsonTree(std::string_view text) {
  auto value = ::tav::json::Parse(text);
  if (!value.ok()) return nullptr;
  // A walk with a stack of open containers keeps deep nesting off the native
  // stack. A container's address is stable while it is open: only the
  // innermost open container grows.
  json root;
  std::vector<frame> open;
  auto start = [&](const ::tav::json::Value& v, json* slot) {
    if (v.kind() == ::tav::json::Kind::kArray) {
      *slot = json::array();
      open.push_back(frame{slot, v.Elements(), {}, 0});
    } else if (v.kind() == ::tav::json::Kind::kObject) {
      *slot = json::object();
      open.push_back(frame{slot, {}, v.Members(), 0});
    } else {
      *slot = scalar(v);
    }
  };
  start(*value, &root);
  while (!open.empty()) {
    frame& top = open.back();
    json* target = top.target;
    if (target->is_array()) {
      if (top.next >= top.elements.size()) {
        open.pop_back();
        continue;
      }
      ::tav::json::Value v = top.elements[top.next++];
      target->push_back(nullptr);
      start(v, &target->back());
    } else {
      if (top.next >= top.members.size()) {
        open.pop_back();
        continue;
      }
      ::tav::json::Member m = std::move(top.members[top.next++]);
      json& slot = (*target)[m.Name];
      start(m.Value, &slot);
    }
  }
  return root;
}

}  // namespace tav::mcpserver
