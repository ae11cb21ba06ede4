// The program's one owned JSON tree: the MCP server's requests, answers,
// schemas and tool results, and the values the structured output forms
// print (tav api answers, --jq input and results, YAML output).
//
//   json::Node tool = {{"type", "object"}, {"properties", json::Node::object()}};
//   tool["required"].push_back("repo");
//   std::string text = tool.dump();   // {"type":"object","properties":{},"required":["repo"]}
//
// A brace list of two-element lists whose first elements are all texts
// builds an object, any other brace list an array (Node::array() and
// Node::object() say it explicitly). Members keep their order; an object of
// many members also keeps an index by name, so building one, adding to it
// and looking a member up stay cheap whatever its size. Numbers keep the
// text they were read or written with, so an integer beyond 64 bits or a
// decimal survives a round trip digit for digit. Text is checked by the
// program's one reader (json/read.h: its syntax, its errors, its depth
// limit), then built in one pass (a repeated member name keeps its first
// place and its last value, unless the options keep every member), and
// written with the program's one writer
// (json/write.h, HTML escaping off).
//
// A message from outside is read with limits: at most so many values, and
// only the members the reader picks (the rest is checked, never built).
//
//   json::ParseOptions o{.maxValues = 10000, .pick = [](const json::Path& p) {
//     return p.size() == 1 && p[0] == "params" ? json::Pick::kAll : json::Pick::kSkip;
//   }};
//   auto msg = json::Node::Parse(line, o);
//
// The output forms read an answer as it was received: every member kept,
// repeated names included, in text order, and a depth limit of their own
// (jq and the YAML writer recurse):
//
//   auto value = json::Node::Parse(answer, {.maxDepth = 1000, .keepDuplicates = true});
//
// Two spellings of the accessors live side by side: the message code's
// (is_string(), text(), members(), dump()) and the one of json::Value
// (kind(), Text(), Members(), Items(), Find()) that the output writers use.
//
// Building, copying, comparing, writing and destroying a tree walk it with an
// explicit stack: a tree nested as deep as memory allows costs no native
// stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/read.h"
#include "json/write.h"

namespace tav::json {

class Node;

// The parse of a document that holds more values than its options allow.
extern const base::Error& ErrTooManyValues;
// The parse of a string that must be exact (Pick::kExact) holding an escaped
// surrogate without its other half.
extern const base::Error& ErrLoneSurrogate;
// The parse of a document nested deeper than its options allow.
extern const base::Error& ErrTooDeep;

// The member names from the root down to a member (array levels add none).
using Path = std::vector<std::string_view>;

// How much of a member's value a parse builds.
enum class Pick {
  kSkip,   // none: the member is left out
  kMark,   // the member is kept with null as its value
  kAsk,    // the value, asking again for each member of an object in it
  kAll,    // the whole value
  kExact,  // the whole value; a lone surrogate escape in one of its strings fails the parse
};

struct ParseOptions {
  // The most values (scalars, arrays and objects, the root included) the
  // tree may hold; 0 for no limit. More fail the parse with
  // ErrTooManyValues, before they take memory.
  std::size_t maxValues = 0;
  // Asked for each member of an object that is built with kAsk, which the
  // root is; unset, everything is built.
  std::function<Pick(const Path&)> pick;
  // The most arrays and objects open at once; 0 for the reader's own limit
  // (kMaxDepth). Deeper nesting fails the parse with ErrTooDeep.
  std::size_t maxDepth = 0;
  // Every member is kept, in text order, a repeated name as often as it
  // appears (lookups find the first); else a repeated name keeps its first
  // place and its last value.
  bool keepDuplicates = false;
};

class Node {
 public:
  using Kind = json::Kind;
  using Member = std::pair<std::string, Node>;

  // Arrays and objects share one list of members; an array's names are empty.
  template <class It, class N>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<N>;
    using difference_type = std::ptrdiff_t;
    using pointer = N*;
    using reference = N&;

    Iter() = default;
    explicit Iter(It it) : it_(it) {}
    N& operator*() const { return it_->second; }
    N* operator->() const { return &it_->second; }
    const std::string& key() const { return it_->first; }
    N& value() const { return it_->second; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) { return Iter(it_++); }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }
    It base() const { return it_; }

   private:
    It it_{};
  };
  using iterator = Iter<std::vector<Member>::iterator, Node>;
  using const_iterator = Iter<std::vector<Member>::const_iterator, const Node>;

  // The elements of an array.
  class ItemsView {
   public:
    explicit ItemsView(const std::vector<Member>& members) : members_(members) {}
    const_iterator begin() const { return const_iterator(members_.begin()); }
    const_iterator end() const { return const_iterator(members_.end()); }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const Node& operator[](std::size_t i) const { return members_[i].second; }
    const Node& front() const { return members_.front().second; }
    const Node& back() const { return members_.back().second; }

   private:
    const std::vector<Member>& members_;
  };

  Node() = default;  // null
  // Copying and destroying take deep trees apart without deep recursion.
  Node(const Node& other);
  Node(Node&& other) noexcept = default;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) noexcept = default;
  ~Node();
  Node(std::nullptr_t) {}
  Node(bool b) : kind_(Kind::kBool), bool_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Node(T n)
      : kind_(Kind::kNumber), text_(std::to_string(n)) {}
  Node(double d);
  Node(float f) : Node(static_cast<double>(f)) {}
  Node(const char* s) : kind_(Kind::kString), text_(s) {}
  Node(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Node(std::string_view s) : kind_(Kind::kString), text_(s) {}
  template <class T>
  requires std::is_constructible_v<Node, const T&> Node(const std::vector<T>& items) : kind_(Kind::kArray) {
    for (const T& item : items) members_.emplace_back(std::string(), Node(item));
  }
  // An object when every element is a two-element array led by a text, else
  // an array.
  Node(std::initializer_list<Node> init);

  static Node array(std::initializer_list<Node> init = {});
  static Node object(std::initializer_list<Node> init = {});
  // A number given as its JSON text, kept as it is (the caller has checked it).
  static Node number(std::string text);

  // The same values under json::Value's names. Object keeps every member as
  // given, a repeated name included.
  static Node Null() { return Node(); }
  static Node Bool(bool b) { return Node(b); }
  static Node Number(std::string text) { return number(std::move(text)); }
  static Node String(std::string s) { return Node(std::move(s)); }
  static Node Array(std::vector<Node> items = {});
  static Node Object(std::vector<Member> members = {});

  // One JSON document with white space around it.
  static base::Result<Node> Parse(std::string_view text);
  static base::Result<Node> Parse(std::string_view text, const ParseOptions& options);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_boolean() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  // A number written without fraction or exponent that fits 64 bits, signed
  // or unsigned.
  bool is_number_integer() const;
  // Such a number without a sign that fits an unsigned 64-bit integer.
  bool is_number_unsigned() const;
  // Any other number.
  bool is_number_float() const { return is_number() && !is_number_integer(); }

  // The scalar's value; a number of another shape is converted (a fraction
  // cut off, a value beyond the range clamped), a value of another kind
  // gives the zero value.
  bool boolean() const { return kind_ == Kind::kBool && bool_; }
  int64_t int64() const;
  uint64_t uint64() const;
  double float64() const;
  // The string's bytes or the number's text; empty for other kinds.
  const std::string& text() const { return text_; }

  // json::Value's names: null, the boolean, the number's text or the
  // string's bytes, an array's elements and an object's members (none for
  // another kind), and an object's first member of a name.
  bool IsNull() const { return is_null(); }
  bool BoolValue() const { return boolean(); }
  const std::string& Text() const { return text_; }
  ItemsView Items() const;
  const std::vector<Member>& Members() const;
  const Node* Find(std::string_view key) const;

  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return kind_ == Kind::kString ? text_ : std::string();
    } else if constexpr (std::is_same_v<T, bool>) {
      return boolean();
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(float64());
    } else if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(uint64());
    } else {
      static_assert(std::is_integral_v<T>);
      return static_cast<T>(int64());
    }
  }

  // Arrays and objects: their members; null: 0; a scalar: 1.
  std::size_t size() const;
  // Null, and arrays and objects without members.
  bool empty() const;

  iterator begin() { return iterator(members_.begin()); }
  iterator end() { return iterator(members_.end()); }
  const_iterator begin() const { return const_iterator(members_.begin()); }
  const_iterator end() const { return const_iterator(members_.end()); }
  // An array's elements (with empty names) or an object's members.
  const std::vector<Member>& members() const { return members_; }

  // Objects: the member named key, or end().
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The member named key; a null becomes an object, a missing member is
  // added as null.
  Node& operator[](std::string_view key);
  Node& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  Node& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  // The member, or a null when it is missing or this is not an object.
  const Node& operator[](std::string_view key) const;
  const Node& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Node& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  // Arrays: the element at i (grown with nulls up to it when not const).
  Node& operator[](std::size_t i);
  const Node& operator[](std::size_t i) const;
  Node& operator[](int i) { return (*this)[static_cast<std::size_t>(i)]; }
  const Node& operator[](int i) const { return (*this)[static_cast<std::size_t>(i)]; }

  // The member's value when present and of T's kind, else def.
  Node value(std::string_view key, Node def) const;
  std::string value(std::string_view key, const char* def) const;
  std::string value(std::string_view key, const std::string& def) const { return value(key, def.c_str()); }
  bool value(std::string_view key, bool def) const;

  // Appends to an array; a null becomes one.
  void push_back(Node item);
  Node& back() { return members_.back().second; }
  const Node& back() const { return members_.back().second; }
  Node& front() { return members_.front().second; }
  const Node& front() const { return members_.front().second; }
  // Removes the member named key; how many were removed.
  std::size_t erase(std::string_view key);

  // The JSON text on one line.
  std::string dump() const;

  // Kinds, texts, members in order and elements are equal; numbers compare
  // by value.
  friend bool operator==(const Node& a, const Node& b);

 private:
  friend void Write(Writer& w, const Node& node);
  friend class nodeBuilder;

  // Objects from this many members on keep an index once they are changed
  // (an object read with keepDuplicates or given to Object() is searched
  // from the start until then).
  static constexpr std::size_t kIndexFrom = 16;
  using Index = std::map<std::string, std::size_t, std::less<>>;

  // The position of the member named key, or npos.
  std::size_t position(std::string_view key) const;
  // The member named key, added as null at the end when missing.
  Node& member(std::string_view key);
  // Indexes the last member, or every member once there are enough.
  void indexLast();
  void reindex();

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // objects of kIndexFrom members or more
};

// The JSON text on one line (test failures print trees with it).
std::ostream& operator<<(std::ostream& out, const Node& node);

// Writes the tree in the writer's layout.
void Write(Writer& w, const Node& node);

}  // namespace tav::json
