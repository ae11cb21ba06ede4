/*
 * Reads JSON lazily. Parse checks the whole text once with a Scanner, then wraps the trimmed text
 * in a Value that records only its raw slice and its kind. Accessors decode on demand. EachElement
 * and EachMember walk a container's raw text with the Skip helpers, which assume a checked text
 * and so look only at quotes, escapes, brackets and separators. Object gives name lookups over an
 * object Value. ReadObject hands an object to a fill callback that reads its fields through the
 * Get overloads.
 */
#include "json/read.h"

#include "base/format.h"
#include "json/scan.h"

namespace tav::json {
namespace {

// Trimming makes raw_ start with the value's first character, which FromChecked uses to choose the
// kind.
std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the string token that starts at pos (a checked text).
size_t SkipString(std::string_view s, size_t pos) {
  // Starts after the opening quote. A backslash skips the next character so that an escaped quote
  // does not end the string. Returns the index one past the closing quote, or s.size() if there is
  // none.
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\') {
      ++pos;
    } else if (s[pos] == '"') {
      return pos + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at pos (a checked text).
size_t SkipValue(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  // Counts nesting and skips strings whole, so brackets inside strings are not counted. For
  // "[1,[2]]" depth goes 1, 2, 1, 0 and 7 is returned.
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos < s.size()) {
      char d = s[pos];
      if (d == '"') {
        pos = SkipString(s, pos);
        continue;
      }
      ++pos;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return pos;
      }
    }
    return pos;
  }
  while (pos < s.size() && !IsSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos;
}

size_t SkipSpaceAt(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// The text of a checked string token (quotes included).
std::string Unquote(std::string_view token) {
  std::string out;
  // Drops the surrounding quotes and decodes escapes, so the token must be at least two characters
  // long.
  AppendUnquoted(out, token.substr(1, token.size() - 2));
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Value Value::FromChecked(std::string_view raw) {
  Value v;
  v.raw_ = raw;
  // The kind comes from the first character alone. Empty raw counts as null, and any other
  // character, such as '-' or a digit, means number.
  switch (raw.empty() ? 'n' : raw.front()) {
    case 'n': v.kind_ = Kind::kNull; break;
    case 't':
    case 'f': v.kind_ = Kind::kBool; break;
    case '"': v.kind_ = Kind::kString; break;
    case '[': v.kind_ = Kind::kArray; break;
    case '{': v.kind_ = Kind::kObject; break;
    default: v.kind_ = Kind::kNumber; break;
  }
  return v;
}

std::optional<std::string> Value::String() const {
  if (kind_ != Kind::kString) return std::nullopt;
  return Unquote(raw_);
}

std::optional<bool> Value::Bool() const {
  if (kind_ != Kind::kBool) return std::nullopt;
  return raw_ == "true";
}

std::optional<int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return NumberInt64(raw_);
}

std::optional<double> Value::Float64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return NumberFloat64(raw_);
}

std::optional<base::Time> Value::Time() const {
  auto text = String();
  if (!text) return std::nullopt;
  // A string that does not parse as RFC 3339 gives nullopt, not an error.
  auto t = base::ParseRFC3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

void Value::EachElement(const std::function<bool(const Value&)>& each) const {
  if (kind_ != Kind::kArray) return;
  // Starts after the opening bracket; an empty array returns without calling each.
  size_t pos = SkipSpaceAt(raw_, 1);
  if (pos < raw_.size() && raw_[pos] == ']') return;
  while (pos < raw_.size()) {
    pos = SkipSpaceAt(raw_, pos);
    size_t end = SkipValue(raw_, pos);
    // each returning false stops the walk.
    if (!each(FromChecked(raw_.substr(pos, end - pos)))) return;
    pos = SkipSpaceAt(raw_, end);
    // The walk stops when no comma follows a value, which in a checked text means the closing
    // bracket.
    if (pos >= raw_.size() || raw_[pos] != ',') break;
    ++pos;
  }
}

void Value::EachMember(const std::function<void(std::string_view name, const Value&)>& each) const {
  if (kind_ != Kind::kObject) return;
  size_t pos = SkipSpaceAt(raw_, 1);
  if (pos < raw_.size() && raw_[pos] == '}') return;
  while (pos < raw_.size()) {
    pos = SkipSpaceAt(raw_, pos);
    size_t key_end = SkipString(raw_, pos);
    std::string name = Unquote(raw_.substr(pos, key_end - pos));
    // The + 1 steps over the colon that a checked text guarantees after each name.
    pos = SkipSpaceAt(raw_, key_end) + 1;  // the colon
    pos = SkipSpaceAt(raw_, pos);
    size_t end = SkipValue(raw_, pos);
    // Every member is visited in text order, repeated names included; this callback cannot stop
    // the walk.
    each(name, FromChecked(raw_.substr(pos, end - pos)));
    pos = SkipSpaceAt(raw_, end);
    if (pos >= raw_.size() || raw_[pos] != ',') break;
    ++pos;
  }
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  EachElement([&](const Value& e) {
    out.push_back(e);
    return true;
  });
  return out;
}

std::vector<Member> Value::Members() const {
  std::vector<Member> out;
  EachMember([&](std::string_view name, const Value& v) { out.push_back(Member{std::string(name), v}); });
  return out;
}

base::Error Check(std::string_view text) {
  Scanner s(text);
  s.Skip();
  s.Finish();
  return s.Err();
}

base::Result<Value> Parse(std::string_view text) {
  if (base::Error err = Check(text)) return err;
  return Value::FromChecked(TrimJSONSpace(text));
}

// Names compare case-insensitively through EqualFold, and every match is kept in member order.
std::vector<Value> Object::Matches(std::string_view name) const {
  std::vector<Value> out;
  for (const Member& m : members_) {
    if (base::EqualFold(m.Name, name)) out.push_back(m.Value);
  }
  return out;
}

// Returns the last match that is not null: {"a":1,"A":null} gives 1. If every match is null, or
// none exists, it gives nullopt.
std::optional<Value> Object::Find(std::string_view name) const {
  std::optional<Value> found;
  for (const Value& v : Matches(name)) {
    if (!v.IsNull()) found = v;
  }
  return found;
}

// Unlike Find, this compares names exactly and counts members whose value is null.
bool Object::HasExact(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.Name == name) return true;
  }
  return false;
}

void Object::Get(std::string_view name, std::string& out) const {
  Apply(name, out, [](const Value& v) { return v.String(); });
}
void Object::Get(std::string_view name, bool& out) const {
  Apply(name, out, [](const Value& v) { return v.Bool(); });
}
void Object::Get(std::string_view name, int32_t& out) const {
  Apply(name, out, [](const Value& v) { return read_detail::ReadAs<int32_t>(v); });
}
void Object::Get(std::string_view name, int64_t& out) const {
  Apply(name, out, [](const Value& v) { return v.Int64(); });
}
void Object::Get(std::string_view name, double& out) const {
  Apply(name, out, [](const Value& v) { return v.Float64(); });
}
void Object::Get(std::string_view name, base::Time& out) const {
  Apply(name, out, [](const Value& v) { return v.Time(); });
}
// Elements that are not strings are dropped rather than failing the read: ["a",1,"b"] gives
// {"a","b"}.
void Object::Get(std::string_view name, std::vector<std::string>& out) const {
  Apply(name, out, [](const Value& v) -> std::optional<std::vector<std::string>> {
    if (v.kind() != Kind::kArray) return std::nullopt;
    std::vector<std::string> texts;
    for (const Value& e : v.Elements()) {
      if (auto t = e.String()) texts.push_back(std::move(*t));
    }
    return texts;
  });
}

base::Error ReadObject(const Value& value, std::string_view type_name, const std::function<void(const Object&)>& fill) {
  // A null value leaves fill uncalled and is no error. Any other non-object gives an error naming
  // its kind, such as "array".
  if (value.IsNull()) return {};
  if (value.kind() != Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into a value of type %s", KindName(value.kind()), type_name);
  }
  fill(Object(value));
  return {};
}

}  // namespace tav::json
