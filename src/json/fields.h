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
// record, "deleteResult") reads them by json/read.h's lenient rules;
// json::ScanRecord(scanner, record, "deleteResult") reads them by the same
// rules from a Scanner (json/scan.h), straight from the text, each member's
// value into its field as the member is met.
//
// Member types: text, bool, integers, double, base::Time (RFC 3339 text),
// std::optional (null when absent), std::vector (a list), std::map with text
// keys (an object in key order), another record with Fields (or with
// WriteJSON/FromJSON of its own), and secret texts (types with Reveal()): a
// record's JSON carries its secret, so a structured output shows a new secret
// once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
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
#include "json/scan.h"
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
class FieldScanner;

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

// A type that reads itself from a Scanner, by the same rules as its
// FromJSON: base::Error ScanJSON(json::Scanner&, T&). It reads exactly one
// value; a syntax error stays in the Scanner.
template <class T>
concept HasScanJSON = requires(Scanner& s, T& t) {
  { ScanJSON(s, t) } -> std::convertible_to<base::Error>;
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
    if constexpr (HasWriteJSON<F>) {
      w_.KeyLiteral(name);
      Write(w_, field);
    } else if constexpr (std::is_same_v<F, bool>) {
      w_.MemberBool(name, field);
    } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
      w_.MemberInt(name, field);
    } else if constexpr (std::is_same_v<F, base::Time>) {
      w_.MemberTime(name, field);
    } else if constexpr (std::is_convertible_v<const F&, std::string_view>) {
      w_.MemberString(name, field);
    } else {
      w_.KeyLiteral(name);
      Write(w_, field);
    }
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

namespace fields_detail {

// a == b, without a call for the short names of members.
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && scan_detail::SameBytes(a.data(), b.data(), a.size());
}

// One field of a record being read from a Scanner: read reads the value at
// the cursor into the field at offset bytes from the record's start.
struct ScanEntry {
  std::string_view name;
  std::ptrdiff_t offset;
  void (*read)(Scanner& s, void* field);
  bool plain = false;  // name is not empty and needs no escape (set by ScanTable::Add)
  std::string key;     // for a plain name, the member as compact text writes it: ,"name":
};

// The fields of one record type, in the order Fields lists them; no
// allocation for records of up to kInline fields. A table holds no state of
// a reading, so one table serves every record of its type.
class ScanTable {
 public:
  void Add(ScanEntry e) {
    e.plain = !e.name.empty() && PlainRun(e.name.data(), e.name.size()) == e.name.size();
    plain_ = plain_ && e.plain;
    if (e.plain) {
      e.key.reserve(e.name.size() + 4);
      e.key.append(",\"").append(e.name).append("\":");
    }
    if (n_ < kInline) {
      inline_[n_] = std::move(e);
    } else {
      more_.push_back(std::move(e));
    }
    ++n_;
  }
  // Whether no two fields answer to the same member name.
  bool NamesUnique() const;
  // Tells Read that no two fields answer to the same name (NamesUnique).
  void SetUnique(bool unique) { unique_ = unique; }
  bool Unique() const { return unique_; }
  // Whether every name is plain (ScanEntry::plain).
  bool Plain() const { return plain_; }
  size_t Size() const { return n_; }
  const ScanEntry& At(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // Reads the value of the member name into every field of the record at
  // base that answers to it (skips it when none does). next starts at 0 for
  // each record: the field after the last one read, the likeliest next.
  void Read(Scanner& s, std::string_view name, char* base, size_t& next) const {
    // Members mostly come in the order of the fields and with their exact
    // names; a record may leave out a field now and then.
    if (unique_) {
      for (size_t i = next; i < n_ && i < next + 2; ++i) {
        const ScanEntry& e = At(i);
        if (SameName(e.name, name)) {
          next = i + 1;
          e.read(s, base + e.offset);
          return;
        }
      }
    }
    ReadSlow(s, name, base, next);
  }
  // When the member at the cursor is the field at next or the one after it
  // (one may be left out), written exactly as the field is named: reads it
  // as Read would, without decoding and looking up its name, and answers
  // true. Otherwise false with nothing read.
  bool ReadExpected(Scanner& s, bool& first, char* base, size_t& next) const {
    if (!unique_) return false;
    for (size_t i = next; i < n_ && i < next + 2; ++i) {
      const ScanEntry& e = At(i);
      if (e.plain && s.NextKeyIs(first, e.key)) {
        next = i + 1;
        e.read(s, base + e.offset);
        return true;
      }
    }
    return false;
  }

 private:
  void ReadSlow(Scanner& s, std::string_view name, char* base, size_t& next) const;

  static constexpr size_t kInline = 24;

  ScanEntry inline_[kInline];
  size_t n_ = 0;
  std::vector<ScanEntry> more_;
  bool unique_ = false;
  bool plain_ = true;
};

// "json: cannot unmarshal %s into a value of type %s"
base::Error UnmarshalError(Kind kind, std::string_view type_name);

template <class T>
bool ScanInto(Scanner& s, Kind kind, T& out);

// A member's value into its field: null leaves the field as it is.
template <class F>
[[gnu::always_inline]] inline void ScanMember(Scanner& s, void* field) {
  // The kind the field takes, met right at the cursor, is read at once.
  if constexpr (std::is_same_v<F, std::string>) {
    if (s.At('"')) {
      s.TakeString(*static_cast<F*>(field));
      return;
    }
  } else if constexpr (std::is_same_v<F, base::Time>) {
    if (s.At('"')) {
      ScanInto(s, Kind::kString, *static_cast<F*>(field));
      return;
    }
  } else if constexpr (std::is_same_v<F, bool>) {
    if (s.At('t') || s.At('f')) {
      s.TakeBool(*static_cast<F*>(field));
      return;
    }
  }
  Kind kind;
  if (!s.Peek(kind)) return;
  if (kind == Kind::kNull) {
    s.Skip();
    return;
  }
  ScanInto(s, kind, *static_cast<F*>(field));
}

}  // namespace fields_detail

// The scanning visitor: it lists the fields of one record for ScanFields,
// each by its place in the record; inside is false once a field lies
// outside the record's own bytes.
class FieldScanner {
 public:
  FieldScanner(fields_detail::ScanTable& table, const void* record, size_t size)
      : table_(table), record_(static_cast<const char*>(record)), size_(size) {}

  template <class F>
  void operator()(std::string_view name, F& field, Omit = kKeep) {
    const char* at = reinterpret_cast<const char*>(&field);
    if (at < record_ || at >= record_ + size_) inside_ = false;
    table_.Add({name, at - record_, &fields_detail::ScanMember<F>});
  }

  bool Inside() const { return inside_; }

 private:
  fields_detail::ScanTable& table_;
  const char* record_;
  size_t size_;
  bool inside_ = true;
};

namespace fields_detail {

// The members of the open object after the first ones (first and next as
// the reading left them) into the record at base.
void ScanRest(Scanner& s, const ScanTable& table, char* base, bool first, size_t next);

// The members of the object at the cursor into the record at base.
inline void ScanMembers(Scanner& s, const ScanTable& table, char* base) {
  if (!s.EnterObject()) return;
  ScanRest(s, table, base, true, 0);
}

// The first pass over a record's members, as Fields lists its fields:
// while the members come in the fields' order, each named exactly as its
// field (a field may be left out), each is read straight into its field,
// with no lookup and no call through the table. A member that answers to
// none of the fields after the last one read (an unknown name, another
// case, a member out of order, white space around a name) ends the pass;
// ScanRest reads it and the rest by the table.
class InOrderScanner {
 public:
  explicit InOrderScanner(Scanner& s) : s_(s) {}

  template <class F>
  [[gnu::always_inline]] void operator()(std::string_view name, F& field, Omit = kKeep) {
    if (s_.NextKeyIsName(first_, name)) ScanMember<F>(s_, &field);
  }

  bool First() const { return first_; }

 private:
  Scanner& s_;
  bool first_ = true;
};

// The table of a record type, listed once from a record; empty when a field
// lies outside the record (then each record lists its own).
template <class T>
const ScanTable* SharedTable(T& record) {
  static const std::optional<ScanTable> shared = [&]() -> std::optional<ScanTable> {
    ScanTable table;
    FieldScanner collect(table, &record, sizeof(T));
    Fields(collect, record);
    if (!collect.Inside()) return std::nullopt;
    table.SetUnique(table.NamesUnique());
    return table;
  }();
  return shared ? &*shared : nullptr;
}

}  // namespace fields_detail

// Reads the object at the cursor (the caller has seen its '{') into a record
// with Fields, by the rules of FieldReader, in one pass over its members.
template <class T>
void ScanFields(Scanner& s, T& record) {
  char* base = reinterpret_cast<char*>(&record);
  if (const fields_detail::ScanTable* shared = fields_detail::SharedTable(record)) {
    if (!shared->Unique() || !shared->Plain()) {
      fields_detail::ScanMembers(s, *shared, base);
      return;
    }
    if (!s.EnterObject()) return;
    fields_detail::InOrderScanner in_order(s);
    Fields(in_order, record);
    if (s.CloseObject()) return;
    fields_detail::ScanRest(s, *shared, base, in_order.First(), 0);
    return;
  }
  fields_detail::ScanTable table;
  FieldScanner collect(table, &record, sizeof(T));
  Fields(collect, record);
  table.SetUnique(table.NamesUnique());
  fields_detail::ScanMembers(s, table, base);
}

// Gives record the values of a new T{}. A copyable record is assigned from
// one new record kept for its type, so its texts and lists keep their
// storage: a record read again and again into the same place allocates only
// when a text outgrows the one before.
template <class T>
void ResetRecord(T& record) {
  if constexpr (std::is_copy_assignable_v<T>) {
    static const T fresh{};
    record = fresh;
  } else {
    record = T{};
  }
}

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
    w.Time(value);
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

// ReadRecord from a Scanner: reads one value into a record with Fields. Null
// leaves the record as it is; any other kind is skipped and fails "json:
// cannot unmarshal %s into a value of type %s"; a syntax error stays in the
// Scanner (the record may then be partly read).
template <class T>
base::Error ScanRecord(Scanner& s, T& out, std::string_view type_name) {
  Kind kind;
  if (!s.Peek(kind)) return {};
  if (kind == Kind::kNull) {
    s.Skip();
    return {};
  }
  if (kind != Kind::kObject) {
    s.Skip();
    return fields_detail::UnmarshalError(kind, type_name);
  }
  ScanFields(s, out);
  return {};
}

namespace fields_detail {

// Reads the value at the cursor (of the given kind) into out when it is
// usable for T, exactly as ReadValue<T> would read it; skips it otherwise.
// The value is always consumed. True when out was set.
template <class T>
bool ScanInto(Scanner& s, Kind kind, T& out) {
  auto skip = [&] {
    s.Skip();
    return false;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Kind::kString) return skip();
    return s.TakeString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind != Kind::kBool) return skip();
    return s.TakeBool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (kind != Kind::kNumber) return skip();
    std::optional<int64_t> n;
    if (!s.TakeInt64(n) || !n) return false;
    if constexpr (std::is_same_v<T, int64_t>) {
      out = *n;
    } else if (*n > std::numeric_limits<T>::max()) {
      out = std::numeric_limits<T>::max();
    } else if (*n < std::numeric_limits<T>::min()) {
      out = std::numeric_limits<T>::min();
    } else {
      out = static_cast<T>(*n);
    }
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    if (kind != Kind::kNumber) return skip();
    std::string_view raw;
    if (!s.TakeScalar(kind, raw)) return false;
    auto d = NumberFloat64(raw);
    if (!d) return false;
    out = *d;
    return true;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (kind != Kind::kString) return skip();
    if (s.TakeTimeFast(out)) return true;
    std::string scratch;
    std::string_view text;
    if (!s.TakeStringView(scratch, text)) return false;
    auto t = base::ParseRFC3339(text);
    if (!t.ok()) return false;
    out = *t;
    return true;
  } else if constexpr (SecretText<T>) {
    if (kind != Kind::kString) return skip();
    std::string text;
    if (!s.TakeString(text)) return false;
    out = T(std::move(text));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type got{};
    if (!ScanInto(s, kind, got)) return false;
    out = T(std::move(got));
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (kind != Kind::kArray) return skip();
    T list;
    if (!s.EnterArray()) return false;
    bool first = true;
    while (s.NextElement(first)) {
      Kind element;
      if (!s.Peek(element)) return false;
      typename T::value_type got{};
      if (ScanInto(s, element, got)) list.push_back(std::move(got));
    }
    if (!s.ok()) return false;
    out = std::move(list);
    return true;
  } else if constexpr (IsTextMap<T>::value) {
    if (kind != Kind::kObject) return skip();
    T map;
    if (!s.EnterObject()) return false;
    bool first = true;
    std::string scratch;
    std::string_view name;
    while (s.NextKey(first, scratch, name)) {
      Kind member;
      if (!s.Peek(member)) return false;
      typename T::mapped_type got{};
      if (ScanInto(s, member, got)) map[std::string(name)] = std::move(got);
    }
    if (!s.ok()) return false;
    out = std::move(map);
    return true;
  } else if constexpr (HasScanJSON<T>) {
    T got{};
    if (ScanJSON(s, got) || !s.ok()) return false;
    out = std::move(got);
    return true;
  } else if constexpr (HasFromJSON<T>) {
    // A type that reads only a checked value: its text is checked, then read.
    std::string_view raw = s.Capture();
    if (!s.ok()) return false;
    T got{};
    if (FromJSON(Value::FromChecked(raw), got)) return false;
    out = std::move(got);
    return true;
  } else if constexpr (requires(FieldScanner & r, T & t) { Fields(r, t); }) {
    if (kind != Kind::kObject) return skip();
    T got{};
    ScanFields(s, got);
    if (!s.ok()) return false;
    out = std::move(got);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "json::ScanInto: no JSON reading for this type");
  }
}

}  // namespace fields_detail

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
