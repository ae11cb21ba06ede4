// The program's one JSON reader and its lenient record reading.
//
// Reading text: Parse checks the text once, in one pass with an explicit
// stack (deep nesting costs no native stack; more than kMaxDepth open
// arrays and objects are refused), with the error texts of Go's
// encoding/json. A Value is then a view of the exact bytes of one JSON
// value: numbers keep their text exactly, members keep their order and
// their duplicates, and strings decode invalid UTF-8 and lone surrogate
// escapes as U+FFFD.
//
// Reading records (Object::Get, and the Fields binder in json/fields.h)
// follows one set of rules:
//
//   - members the record does not have are ignored;
//   - member names are matched without regard to ASCII case;
//   - when several members match, the last usable one wins, in text order
//     ({"title":"first","Title":"second","title":"third"} reads "third");
//   - an absent or null member leaves the field empty;
//   - a member of the wrong type (a text where a number belongs, a number
//     with a fraction for an integer, a time that is not RFC 3339) is skipped
//     and leaves the field empty; it never fails the record;
//   - integers beyond a field's range are clamped to it.
//
//   base::Error FromJSON(const json::Value& v, Repo& r) {
//     return json::ReadObject(v, "api.Repo", [&](const json::Object& o) {
//       o.Get("name", r.Name);
//       o.Get("diskUsage", r.DiskUsage);
//     });
//   }
//   Repo repo;
//   if (base::Error err = json::Unmarshal(body, repo)) ...
//
// Values, Objects and Members refer to the text they were read from; keep
// the text alive while they are used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tav::json {

// Nesting deeper than this many arrays and objects is refused, as Go's
// decoder does.
inline constexpr size_t kMaxDepth = 10000;

// JSON's white space: space, tab, line feed and carriage return, the only
// bytes allowed around a token.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

struct Member;

// One checked JSON value, viewed in the text it came from.
class Value {
 public:
  // The null value.
  Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The exact bytes of the value.
  std::string_view Raw() const { return raw_; }

  // Each reader gives nullopt when the value is of another kind.
  std::optional<std::string> String() const;
  std::optional<bool> Bool() const;
  // A whole number (1e3 and 2.0 count), clamped to the 64-bit range.
  std::optional<int64_t> Int64() const;
  // A finite number; a number too large for a double is refused.
  std::optional<double> Float64() const;
  // A string in RFC 3339 form.
  std::optional<base::Time> Time() const;

  // The elements of an array, or nothing for another kind.
  std::vector<Value> Elements() const;
  // The members of an object in text order (duplicates kept), or nothing.
  std::vector<Member> Members() const;
  // The same walked in place, each handed over as a view of the text, so
  // that a value of millions of them costs no list of them. EachElement
  // stops when each answers false.
  void EachElement(const std::function<bool(const Value&)>& each) const;
  void EachMember(const std::function<void(std::string_view name, const Value&)>& each) const;

  // internal: the view must hold exactly one checked value.
  static Value FromChecked(std::string_view raw);

 private:
  Kind kind_ = Kind::kNull;
  std::string_view raw_ = "null";
};

struct Member {
  std::string Name;  // decoded
  json::Value Value;
};

// Checks that text is one JSON value with optional white space around it.
base::Result<Value> Parse(std::string_view text);
// Like Parse, but only the first error (none for valid JSON).
base::Error Check(std::string_view text);

// The members of one object, looked up leniently.
class Object {
 public:
  explicit Object(const Value& value) : members_(value.Members()) {}

  const std::vector<Member>& Members() const { return members_; }
  // The members whose name matches without regard to case, in text order.
  std::vector<Value> Matches(std::string_view name) const;
  // The last matching member that is not null; nullopt when none is.
  std::optional<Value> Find(std::string_view name) const;
  // Whether a member of exactly this name exists (null counts).
  bool HasExact(std::string_view name) const;

  // Each Get sets the field from the last matching member of the right type
  // and leaves it unchanged when there is none.
  void Get(std::string_view name, std::string& out) const;
  void Get(std::string_view name, bool& out) const;
  void Get(std::string_view name, int32_t& out) const;
  void Get(std::string_view name, int64_t& out) const;
  void Get(std::string_view name, double& out) const;
  void Get(std::string_view name, base::Time& out) const;
  void Get(std::string_view name, std::vector<std::string>& out) const;
  template <class T>
  void Get(std::string_view name, std::optional<T>& out) const;
  // A list of records: elements that do not read as T are dropped.
  template <class T>
  void Get(std::string_view name, std::vector<T>& out) const;

 private:
  template <class T, class Read>
  void Apply(std::string_view name, T& out, Read read) const;

  std::vector<Member> members_;
};

// Reads an object into a record with fill(Object). Null leaves the record
// as it is; any other kind fails: "json: cannot unmarshal %s into %s".
base::Error ReadObject(const Value& value, std::string_view type_name, const std::function<void(const Object&)>& fill);

// The decoders below find each row type's reader by argument-dependent
// lookup: base::Error FromJSON(const json::Value&, T&).
template <class T>
base::Error FromJSON(const Value& value, std::vector<T>& out);

// Checks text and reads it into out.
template <class T>
base::Error Unmarshal(std::string_view text, T& out) {
  auto value = Parse(text);
  if (!value.ok()) return value.error();
  return FromJSON(*value, out);
}

// --- implementation -------------------------------------------------------

template <class T, class Read>
void Object::Apply(std::string_view name, T& out, Read read) const {
  for (const Member& m : members_) {
    if (m.Value.IsNull() || !base::EqualFold(m.Name, name)) continue;
    if (auto v = read(m.Value)) out = std::move(*v);
  }
}

namespace read_detail {
template <class T>
std::optional<T> ReadAs(const Value& v);
template <>
inline std::optional<std::string> ReadAs<std::string>(const Value& v) {
  return v.String();
}
template <>
inline std::optional<bool> ReadAs<bool>(const Value& v) {
  return v.Bool();
}
template <>
inline std::optional<int64_t> ReadAs<int64_t>(const Value& v) {
  return v.Int64();
}
template <>
inline std::optional<int32_t> ReadAs<int32_t>(const Value& v) {
  auto n = v.Int64();
  if (!n) return std::nullopt;
  if (*n > INT32_MAX) return INT32_MAX;
  if (*n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(*n);
}
template <>
inline std::optional<double> ReadAs<double>(const Value& v) {
  return v.Float64();
}
template <>
inline std::optional<base::Time> ReadAs<base::Time>(const Value& v) {
  return v.Time();
}
}  // namespace read_detail

template <class T>
void Object::Get(std::string_view name, std::optional<T>& out) const {
  Apply(name, out, [](const Value& v) -> std::optional<std::optional<T>> {
    auto got = read_detail::ReadAs<T>(v);
    if (!got) return std::nullopt;
    return std::optional<T>(std::move(*got));
  });
}

template <class T>
void Object::Get(std::string_view name, std::vector<T>& out) const {
  Apply(name, out, [](const Value& v) -> std::optional<std::vector<T>> {
    if (v.kind() != Kind::kArray) return std::nullopt;
    std::vector<T> rows;
    for (const Value& e : v.Elements()) {
      T row{};
      if (!FromJSON(e, row)) rows.push_back(std::move(row));
    }
    return rows;
  });
}

template <class T>
base::Error FromJSON(const Value& value, std::vector<T>& out) {
  if (value.IsNull()) return {};
  if (value.kind() != Kind::kArray) {
    return base::Error::New("json: cannot unmarshal " + std::string(KindName(value.kind())) + " into a list");
  }
  std::vector<T> rows;
  for (const Value& e : value.Elements()) {
    T row{};
    if (base::Error err = FromJSON(e, row)) return err;
    rows.push_back(std::move(row));
  }
  out = std::move(rows);
  return {};
}

}  // namespace tav::json
