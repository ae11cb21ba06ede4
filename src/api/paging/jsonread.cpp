#include "api/paging/jsonread.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace tav::paging {
namespace {

using J = nlohmann::ordered_json;

J Scalar(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return *v.Bool();
    case Kind::kString: return *v.String();
    default: break;
  }
  std::string_view raw = v.Raw();
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  bool whole = raw.find_first_of(".eE") == std::string_view::npos;
  int64_t n = 0;
  uint64_t u = 0;
  if (whole) {
    auto [p, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && p == last) return n;
    auto [pu, ecu] = std::from_chars(first, last, u);
    if (ecu == std::errc() && pu == last) return u;
  }
  if (auto d = v.Float64()) return *d;
  return nullptr;
}

// One open container: its place in the tree and what is left to convert.
struct Frame {
  J* target;
  std::vector<Value> elements;
  std::vector<Member> members;
  size_t next = 0;
};

}  // namespace

nlohmann::ordered_json ToOrderedJSON(const Value& value) {
  // A walk with a stack of open containers keeps deep nesting off the native
  // stack. A container's address is stable while it is open: only the
  // innermost open container grows.
  J root;
  std::vector<Frame> open;
  auto start = [&](const Value& v, J* slot) {
    if (v.kind() == Kind::kArray) {
      *slot = J::array();
      open.push_back(Frame{slot, v.Elements(), {}, 0});
    } else if (v.kind() == Kind::kObject) {
      *slot = J::object();
      open.push_back(Frame{slot, {}, v.Members(), 0});
    } else {
      *slot = Scalar(v);
    }
  };
  start(value, &root);
  while (!open.empty()) {
    Frame& top = open.back();
    J* target = top.target;
    if (target->is_array()) {
      if (top.next >= top.elements.size()) {
        open.pop_back();
        continue;
      }
      Value v = top.elements[top.next++];
      target->push_back(nullptr);
      start(v, &target->back());
    } else {
      if (top.next >= top.members.size()) {
        open.pop_back();
        continue;
      }
      Member m = top.members[top.next++];
      J& slot = (*target)[m.Name];
      start(m.Value, &slot);
    }
  }
  return root;
}

}  // namespace tav::paging
