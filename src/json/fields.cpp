/*
 * Reads an object's members into a record's fields through its ScanTable. ScanRest handles each
 * member in turn: ReadExpected tries an exact in-order match first, and otherwise NextKey decodes
 * the name and Read probes nearby fields before ReadSlow searches without regard to case.
 * NamesUnique decides whether ReadSlow may stop at the first field that answers.
 */
#include "json/fields.h"

#include "base/format.h"
#include "base/strings.h"

namespace tav::json::fields_detail {

namespace {

// Names of different byte lengths never answer, so EqualFold runs only on names of equal length.
bool Answers(const ScanEntry& e, std::string_view name) {
  return e.name.size() == name.size() && base::EqualFold(e.name, name);
}

}  // namespace

// Compares each pair once: n fields cost n(n-1)/2 comparisons, for example 276 for 24 fields.
bool ScanTable::NamesUnique() const {
  for (size_t i = 0; i < n_; ++i) {
    for (size_t j = i + 1; j < n_; ++j) {
      if (Answers(At(i), At(j).name)) return false;
    }
  }
  return true;
}

void ScanTable::ReadSlow(Scanner& s, std::string_view name, char* base, size_t& next) const {
  auto read = [&](const ScanEntry& e, Scanner& from) { e.read(from, base + e.offset); };
  if (unique_) {
    // At most one field answers.
    for (size_t i = 0; i < n_; ++i) {
      const ScanEntry& e = At(i);
      if (!Answers(e, name)) continue;
      // The next probes by Read or ReadExpected then start after this field.
      next = i + 1;
      read(e, s);
      return;
    }
    s.Skip();
    return;
  }
  size_t hits = 0;
  size_t hit = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (!Answers(At(i), name)) continue;
    if (hits++ == 0) hit = i;
  }
  if (hits == 0) {
    s.Skip();
    return;
  }
  if (hits == 1) {
    read(At(hit), s);
    return;
  }
  // Several fields answer to the name: each reads the same value.
  const size_t depth = s.Depth();
  // The value is consumed once, and each answering field reads its own Scanner over the captured
  // text at the same depth.
  std::string_view raw = s.Capture();
  if (!s.ok()) return;
  for (size_t i = 0; i < n_; ++i) {
    const ScanEntry& e = At(i);
    if (!Answers(e, name)) continue;
    Scanner value(raw, depth);
    read(e, value);
  }
}

void ScanRest(Scanner& s, const ScanTable& table, char* base, bool first, size_t next) {
  std::string scratch;
  std::string_view name;
  for (;;) {
    // A true answer means a member was already read, so the loop goes on to the next one.
    if (table.ReadExpected(s, first, base, next)) continue;
    // Stops when NextKey yields no further member.
    if (!s.NextKey(first, scratch, name)) break;
    table.Read(s, name, base, next);
  }
}

base::Error UnmarshalError(Kind kind, std::string_view type_name) {
  return base::Errorf("json: cannot unmarshal %s into a value of type %s", KindName(kind), type_name);
}

}  // namespace tav::json::fields_detail
