// Records describe their JSON members once, with a Fields function that both
// reads and writes them. Declare it beside the record (in the same
// namespace, so it is found by argument-dependent lookup):
//
//   struct deleteResult {
//     std::string Name;
//     bool Deleted = false;
//     std::optional<base::Time> At;
//   };
//   template <class V, class R> requires json::RecordOf<R, deleteResult>
//   void Fields(V& v, R& r) {
//     v("name", r.Name);
//     v("deleted", r.Deleted);
//     v("at", r.At, json::kOmitEmpty);
//   }
//
// R is the record or the const record, so writing never needs a const_cast.
// Then json::Write(writer, record) writes the members in the order listed
// (a member marked kOmitEmpty is left out when it is false, zero, empty text,
// an absent optional value or an empty list), and json::ReadRecord(value,
// record, "deleteResult") reads them by json/read.h's lenient rules.
//
// Member types: text, bool, integers, double, base::Time (RFC 3339 text),
// std::optional (null when absent), std::vector (a list), std::map with text
// keys (an object in key order), another record with Fields (or with
// WriteJSON/FromJSON of its own), and secret texts (types with Reveal()): a
// record's JSON carries its secret, so a structured output shows a new secret
// once.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "json/read.h"
#include "json/write.h"

namespace tav::json {

enum Omit { kKeep, kOmitEmpty };

// R is T or const T.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

namespace fields_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

template <class T>
concept SecretText = requires(const T& t) {
  { t.Reveal() } -> std::convertible_to<const std::string&>;
};
}  // namespace fields_detail

class FieldWriter;
class FieldReader;

// A record type that describes its members with Fields.
template <class T>
concept HasFields = requires(FieldWriter& v, const T& t) {
  Fields(v, t);
};
// A type that writes itself: void WriteJSON(json::Writer&, const T&).
template <class T>
concept HasWriteJSON = requires(Writer& w, const T& t) {
  WriteJSON(w, t);
};
// A type that reads itself: base::Error FromJSON(const json::Value&, T&).
template <class T>
concept HasFromJSON = requires(const Value& v, T& t) {
  { FromJSON(v, t) } -> std::convertible_to<base::Error>;
};

namespace fields_detail {
template <class T>
struct WritableTrait;
}  // namespace fields_detail

// A type that Write can write (see the top of this file).
template <class T>
concept Writable = fields_detail::WritableTrait<T>::value;

namespace fields_detail {
template <class T>
struct WritableTrait : std::bool_constant<HasWriteJSON<T> || HasFields<T> || std::is_arithmetic_v<T> ||
                                          std::is_convertible_v<const T&, std::string_view> ||
                                          std::is_same_v<T, base::Time> || SecretText<T>> {};
template <class T>
struct WritableTrait<std::optional<T>> : WritableTrait<T> {};
template <class T>
struct WritableTrait<std::vector<T>> : WritableTrait<T> {};
template <class T>
struct WritableTrait<std::map<std::string, T>> : WritableTrait<T> {};
}  // namespace fields_detail

template <class T>
void Write(Writer& w, const T& value);
template <class T>
std::optional<T> ReadValue(const Value& v);

// Whether a member marked kOmitEmpty is left out.
template <class T>
bool IsEmpty(const T& field) {
  if constexpr (fields_detail::IsOptional<T>::value) {
    return !field.has_value();
  } else if constexpr (fields_detail::SecretText<T>) {
    return field.Reveal().empty();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return field.IsZero();
  } else if constexpr (requires { field.empty(); }) {
    return field.empty();
  } else {
    return field == T{};
  }
}

// The writing visitor: v(name, field[, omit]).
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}

  template <class F>
  void operator()(std::string_view name, const F& field, Omit omit = kKeep) {
    if (omit == kOmitEmpty && IsEmpty(field)) return;
    w_.Key(name);
    Write(w_, field);
  }

 private:
  Writer& w_;
};

// The reading visitor: each field is set from the last usable member whose
// name matches without regard to case; a null or wrong-typed member leaves
// it as it is.
class FieldReader {
 public:
  explicit FieldReader(const Object& o) : o_(o) {}

  template <class F>
  void operator()(std::string_view name, F& field, Omit = kKeep) {
    for (const Member& m : o_.Members()) {
      if (m.Value.IsNull() || !base::EqualFold(m.Name, name)) continue;
      if (auto got = ReadValue<F>(m.Value)) field = std::move(*got);
    }
  }

 private:
  const Object& o_;
};

// Writes a record with Fields as one object.
template <class T>
void WriteFields(Writer& w, const T& record) {
  w.BeginObject();
  FieldWriter v(w);
  Fields(v, record);
  w.EndObject();
}

// Writes any supported value (see the top of this file).
template <class T>
void Write(Writer& w, const T& value) {
  using namespace fields_detail;
  if constexpr (HasWriteJSON<T>) {
    WriteJSON(w, value);
  } else if constexpr (HasFields<T>) {
    WriteFields(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.String(base::FormatRFC3339Nano(value));
  } else if constexpr (SecretText<T>) {
    w.String(value.Reveal());
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : value) Write(w, e);
    w.EndArray();
  } else if constexpr (IsTextMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : value) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "json::Write: no JSON form for this type; give it Fields or WriteJSON");
  }
}

// Reads one value of type T, or nullopt when the value is not of its kind.
// A list drops the elements that do not read.
template <class T>
std::optional<T> ReadValue(const Value& v) {
  using namespace fields_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.Bool();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v.Int64();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = v.Int64();
    if (!n) return std::nullopt;
    if (*n > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    if (*n < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    return static_cast<T>(*n);
  } else if constexpr (std::is_same_v<T, double>) {
    return v.Float64();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.Time();
  } else if constexpr (SecretText<T>) {
    auto text = v.String();
    if (!text) return std::nullopt;
    return T(std::move(*text));
  } else if constexpr (IsOptional<T>::value) {
    auto got = ReadValue<typename T::value_type>(v);
    if (!got) return std::nullopt;
    return T(std::move(*got));
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != Kind::kArray) return std::nullopt;
    T out;
    for (const Value& e : v.Elements()) {
      if (auto got = ReadValue<typename T::value_type>(e)) out.push_back(std::move(*got));
    }
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    if (v.kind() != Kind::kObject) return std::nullopt;
    T out;
    for (const Member& m : v.Members()) {
      if (auto got = ReadValue<typename T::mapped_type>(m.Value)) out[m.Name] = std::move(*got);
    }
    return out;
  } else if constexpr (HasFromJSON<T>) {
    T out{};
    if (FromJSON(v, out)) return std::nullopt;
    return out;
  } else if constexpr (requires(FieldReader & r, T & t) { Fields(r, t); }) {
    if (v.kind() != Kind::kObject) return std::nullopt;
    T out{};
    Object o(v);
    FieldReader r(o);
    Fields(r, out);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "json::ReadValue: no JSON reading for this type");
  }
}

// Reads an object into a record with Fields. Null leaves the record as it
// is; any other kind fails: "json: cannot unmarshal %s into a value of type
// %s".
template <class T>
base::Error ReadRecord(const Value& value, T& out, std::string_view type_name) {
  return ReadObject(value, type_name, [&](const Object& o) {
    FieldReader r(o);
    Fields(r, out);
  });
}

// The JSON text of a value.
template <class T>
base::Result<std::string> Marshal(const T& value, WriteOptions options = {}) {
  std::string out;
  Writer w(out, options);
  Write(w, value);
  if (w.Err()) return w.Err();
  return out;
}

}  // namespace tav::json
