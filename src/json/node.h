// An owned JSON tree for building and reading messages: the MCP server's
// requests, answers, schemas and tool results.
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
// place and its last value), and written with the program's one writer
// (json/write.h, HTML escaping off).
//
// A message from outside is read with limits: at most so many values, and
// only the members the reader picks (the rest is checked, never built).
//
//   json::ParseOptions o{.maxValues = 10000, .pick = [](const json::Path& p) {
//     return p.size() == 1 && p[0] == "params" ? json::Pick::kAll : json::Pick::kSkip;
//   }};
//   auto msg = json::Node::Parse(line, o);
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
#include "json/write.h"

namespace tav::json {

class Node;

// The parse of a document that holds more values than its options allow.
extern const base::Error& ErrTooManyValues;
// The parse of a string that must be exact (Pick::kExact) holding an escaped
// surrogate without its other half.
extern const base::Error& ErrLoneSurrogate;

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
};

class Node {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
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

  Node() = default;  // null
  // Copying and destroying take deep trees apart without deep recursion.
  Node(const Node& other);
  Node(Node&& other) noexcept = default;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) noexcept = default;
  ~Node();
  Node(std::nullptr_t) {}
  Node(bool b) : type_(Type::kBool), bool_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Node(T n)
      : type_(Type::kNumber), text_(std::to_string(n)) {}
  Node(double d);
  Node(float f) : Node(static_cast<double>(f)) {}
  Node(const char* s) : type_(Type::kString), text_(s) {}
  Node(std::string s) : type_(Type::kString), text_(std::move(s)) {}
  Node(std::string_view s) : type_(Type::kString), text_(s) {}
  template <class T>
  requires std::is_constructible_v<Node, const T&> Node(const std::vector<T>& items) : type_(Type::kArray) {
    for (const T& item : items) members_.emplace_back(std::string(), Node(item));
  }
  // An object when every element is a two-element array led by a text, else
  // an array.
  Node(std::initializer_list<Node> init);

  static Node array(std::initializer_list<Node> init = {});
  static Node object(std::initializer_list<Node> init = {});
  // A number given as its JSON text, kept as it is (the caller has checked it).
  static Node number(std::string text);

  // One JSON document with white space around it.
  static base::Result<Node> Parse(std::string_view text);
  static base::Result<Node> Parse(std::string_view text, const ParseOptions& options);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_boolean() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }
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
  bool boolean() const { return type_ == Type::kBool && bool_; }
  int64_t int64() const;
  uint64_t uint64() const;
  double float64() const;
  // The string's bytes or the number's text; empty for other kinds.
  const std::string& text() const { return text_; }

  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return type_ == Type::kString ? text_ : std::string();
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

  // Objects from this many members on keep an index.
  static constexpr std::size_t kIndexFrom = 16;
  using Index = std::map<std::string, std::size_t, std::less<>>;

  // The position of the member named key, or npos.
  std::size_t position(std::string_view key) const;
  // The member named key, added as null at the end when missing.
  Node& member(std::string_view key);
  // Indexes the last member, or every member once there are enough.
  void indexLast();
  void reindex();

  Type type_ = Type::kNull;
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
