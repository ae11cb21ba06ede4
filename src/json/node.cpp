#include "json/node.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "json/read.h"

namespace tav::json {
namespace {

const Node& nullNode() {
  static const Node null;
  return null;
}

bool integerText(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

std::optional<int64_t> asInt64(std::string_view t) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> asUint64(std::string_view t) {
  if (t.starts_with('-')) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

Node scalar(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return *v.Bool();
    case Kind::kString: return *v.String();
    case Kind::kNumber: return Node::number(std::string(v.Raw()));
    default: return nullptr;
  }
}

// One open container of a conversion: its place in the tree and what is left.
struct openValue {
  Node* target;
  std::vector<Value> elements;
  std::vector<json::Member> members;
  std::size_t next = 0;
};

}  // namespace

Node::Node(const Node& other) : type_(other.type_), bool_(other.bool_), text_(other.text_) {
  // Each list is filled whole before a child is visited, so the addresses
  // kept in the stack stay valid.
  struct copyJob {
    const Node* from;
    Node* to;
  };
  std::vector<copyJob> jobs{{&other, this}};
  while (!jobs.empty()) {
    copyJob job = jobs.back();
    jobs.pop_back();
    job.to->members_.reserve(job.from->members_.size());
    for (const Member& m : job.from->members_) {
      job.to->members_.emplace_back(m.first, Node());
      Node& to = job.to->members_.back().second;
      to.type_ = m.second.type_;
      to.bool_ = m.second.bool_;
      to.text_ = m.second.text_;
    }
    for (std::size_t i = 0; i < job.from->members_.size(); ++i) {
      if (!job.from->members_[i].second.members_.empty()) {
        jobs.push_back({&job.from->members_[i].second, &job.to->members_[i].second});
      }
    }
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

Node::~Node() {
  if (members_.empty()) return;
  std::vector<Node> pending;
  for (Member& m : members_) {
    if (!m.second.members_.empty()) pending.push_back(std::move(m.second));
  }
  members_.clear();
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (Member& m : n.members_) {
      if (!m.second.members_.empty()) pending.push_back(std::move(m.second));
    }
    n.members_.clear();
  }
}

Node::Node(double d) : type_(Type::kNumber) {
  if (std::isfinite(d)) {
    text_ = FormatFloat(d);
  } else {
    type_ = Type::kNull;
  }
}

Node::Node(std::initializer_list<Node> init) {
  bool isObject = true;
  for (const Node& n : init) {
    if (!n.is_array() || n.members_.size() != 2 || !n.members_[0].second.is_string()) {
      isObject = false;
      break;
    }
  }
  if (isObject) {
    type_ = Type::kObject;
    for (const Node& n : init) (*this)[n.members_[0].second.text_] = n.members_[1].second;
  } else {
    type_ = Type::kArray;
    for (const Node& n : init) members_.emplace_back(std::string(), n);
  }
}

Node Node::array(std::initializer_list<Node> init) {
  Node n;
  n.type_ = Type::kArray;
  for (const Node& item : init) n.members_.emplace_back(std::string(), item);
  return n;
}

Node Node::object(std::initializer_list<Node> init) {
  Node n(init);
  if (init.size() == 0) n.type_ = Type::kObject;
  return n;
}

Node Node::number(std::string text) {
  Node n;
  n.type_ = Type::kNumber;
  n.text_ = std::move(text);
  return n;
}

base::Result<Node> Node::Parse(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  // A walk with a stack of open containers keeps deep nesting off the native
  // stack. A container's address is stable while it is open: only the
  // innermost open container grows.
  Node root;
  std::vector<openValue> open;
  auto start = [&](const Value& v, Node* slot) {
    if (v.kind() == Kind::kArray) {
      *slot = Node::array();
      open.push_back(openValue{slot, v.Elements(), {}, 0});
    } else if (v.kind() == Kind::kObject) {
      *slot = Node::object();
      open.push_back(openValue{slot, {}, v.Members(), 0});
    } else {
      *slot = scalar(v);
    }
  };
  start(*value, &root);
  while (!open.empty()) {
    openValue& top = open.back();
    Node* target = top.target;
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
      json::Member m = std::move(top.members[top.next++]);
      Node& slot = (*target)[m.Name];
      start(m.Value, &slot);
    }
  }
  return root;
}

bool Node::is_number_integer() const {
  return is_number() && integerText(text_) && (asInt64(text_) || asUint64(text_));
}

bool Node::is_number_unsigned() const { return is_number() && integerText(text_) && asUint64(text_).has_value(); }

int64_t Node::int64() const {
  if (!is_number()) return 0;
  if (auto n = asInt64(text_)) return *n;
  if (asUint64(text_)) return std::numeric_limits<int64_t>::max();
  double d = float64();
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t Node::uint64() const {
  if (!is_number()) return 0;
  if (auto n = asUint64(text_)) return *n;
  if (auto n = asInt64(text_)) return *n < 0 ? 0 : static_cast<uint64_t>(*n);
  double d = float64();
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

double Node::float64() const {
  if (!is_number()) return 0;
  return std::strtod(text_.c_str(), nullptr);
}

std::size_t Node::size() const {
  switch (type_) {
    case Type::kNull: return 0;
    case Type::kArray:
    case Type::kObject: return members_.size();
    default: return 1;
  }
}

bool Node::empty() const { return size() == 0; }

Node::iterator Node::find(std::string_view key) {
  if (!is_object()) return end();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) return iterator(it);
  }
  return end();
}

Node::const_iterator Node::find(std::string_view key) const {
  if (!is_object()) return end();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) return const_iterator(it);
  }
  return end();
}

bool Node::contains(std::string_view key) const { return find(key) != end(); }

Node& Node::operator[](std::string_view key) {
  if (is_null()) type_ = Type::kObject;
  if (!is_object())
    throw std::logic_error("json: a member of a " + std::string(type_ == Type::kArray ? "n array" : " scalar"));
  auto it = find(key);
  if (it != end()) return *it;
  members_.emplace_back(std::string(key), Node());
  return members_.back().second;
}

const Node& Node::operator[](std::string_view key) const {
  auto it = find(key);
  return it == end() ? nullNode() : *it;
}

Node& Node::operator[](std::size_t i) {
  if (is_null()) type_ = Type::kArray;
  if (!is_array()) throw std::logic_error("json: an element of a value that is not an array");
  while (members_.size() <= i) members_.emplace_back(std::string(), Node());
  return members_[i].second;
}

const Node& Node::operator[](std::size_t i) const {
  if (!is_array() || i >= members_.size()) return nullNode();
  return members_[i].second;
}

Node Node::value(std::string_view key, Node def) const {
  auto it = find(key);
  if (it == end()) return def;
  return *it;
}

std::string Node::value(std::string_view key, const char* def) const {
  auto it = find(key);
  if (it == end() || !it->is_string()) return def;
  return it->text_;
}

bool Node::value(std::string_view key, bool def) const {
  auto it = find(key);
  if (it == end() || !it->is_boolean()) return def;
  return it->bool_;
}

void Node::push_back(Node item) {
  if (is_null()) type_ = Type::kArray;
  if (!is_array()) throw std::logic_error("json: appending to a value that is not an array");
  members_.emplace_back(std::string(), std::move(item));
}

std::size_t Node::erase(std::string_view key) {
  if (!is_object()) return 0;
  std::size_t before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
  return before - members_.size();
}

std::string Node::dump() const {
  std::string out;
  Writer w(out);
  Write(w, *this);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Node& node) { return out << node.dump(); }

bool operator==(const Node& a, const Node& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Node::Type::kNull: return true;
    case Node::Type::kBool: return a.bool_ == b.bool_;
    case Node::Type::kString: return a.text_ == b.text_;
    case Node::Type::kNumber:
      if (a.text_ == b.text_) return true;
      if (a.is_number_integer() && b.is_number_integer()) {
        auto ai = asInt64(a.text_), bi = asInt64(b.text_);
        if (ai && bi) return *ai == *bi;
        auto au = asUint64(a.text_), bu = asUint64(b.text_);
        return au && bu && *au == *bu;
      }
      return a.float64() == b.float64();
    default: break;
  }
  // Containers: a walk over pairs of members, without native recursion.
  std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->members_.size() != y->members_.size()) return false;
    for (std::size_t i = 0; i < x->members_.size(); ++i) {
      const Node::Member& mx = x->members_[i];
      const Node::Member& my = y->members_[i];
      if (mx.first != my.first || mx.second.type_ != my.second.type_) return false;
      if (mx.second.is_array() || mx.second.is_object()) {
        pending.emplace_back(&mx.second, &my.second);
      } else if (!(mx.second == my.second)) {
        return false;
      }
    }
  }
  return true;
}

void Write(Writer& w, const Node& root) {
  // An explicit stack of open containers: deep trees cost no native stack.
  struct openNode {
    const Node* node;
    std::size_t next;
  };
  std::vector<openNode> open;
  auto scalarOrOpen = [&](const Node& n) {
    switch (n.type_) {
      case Node::Type::kNull: w.Null(); break;
      case Node::Type::kBool: w.Bool(n.bool_); break;
      case Node::Type::kNumber: w.Number(n.text_); break;
      case Node::Type::kString: w.String(n.text_); break;
      case Node::Type::kArray:
        w.BeginArray();
        open.push_back({&n, 0});
        break;
      case Node::Type::kObject:
        w.BeginObject();
        open.push_back({&n, 0});
        break;
    }
  };
  scalarOrOpen(root);
  while (!open.empty()) {
    openNode& top = open.back();
    const Node& n = *top.node;
    if (top.next >= n.members_.size()) {
      if (n.is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      continue;
    }
    const Node::Member& m = n.members_[top.next++];
    if (n.is_object()) w.Key(m.first);
    scalarOrOpen(m.second);
  }
}

}  // namespace tav::json
