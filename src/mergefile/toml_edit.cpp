// The editor of the "toml" driver: each mutation finds its place in the
// scanner's sections and becomes a splice into the unchanged text.
#include <optional>
#include <span>

#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/linetext.h"
#include "mergefile/textutil.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

namespace {

// Keys as parts of a path, or as views of the scanner's parts.
template <class A, class B>
bool HasPrefix(const A& s, const B& prefix) {
  // A prefix longer than s never matches; an empty prefix matches every s.
  if (prefix.size() > s.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (s[i] != prefix[i]) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  return internal::DoubleQuote(
      s,
      [](std::string& out, char32_t r) {
        switch (r) {
          case '\n': out += "\\n"; return true;
          case '\r': out += "\\r"; return true;
          case '\t': out += "\\t"; return true;
          default: return false;
        }
      },
      [](char32_t r) { return r < 0x20 || r == 0x7F; });
}

// Parts are joined by dots; a part that is empty or holds a byte IsBareKeyChar rejects is quoted,
// so {"a", "b c"} gives a."b c".
std::string Key(const Keys& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    const std::string& p = parts[i];
    bool bare = !p.empty();
    for (char c : p) bare = bare && IsBareKeyChar(c);
    out += bare ? p : Quote(p);
  }
  return out;
}

// A key-value and its full key, kept as a run of Index::parts.
struct Def {
  // off and len locate the full key in Index::parts; sec is set only for a key-value written
  // directly in a section, and inline_table only for an entry inside an inline table.
  std::size_t off = 0, len = 0;
  const TKV* kv = nullptr;
  const TSection* sec = nullptr;
  const TValue* inline_table = nullptr;
};

// Every key-value outside arrays of tables, inline-table entries included, under its full key;
// each lookup scans linearly.
struct Index {
  const std::vector<TSection>* secs = nullptr;
  // Views of the scanner's key parts: the full keys of all defs, one after
  // the other, so that the index costs no allocation per key-value.
  std::vector<std::string_view> parts;
  std::vector<Def> defs;

  std::span<const std::string_view> Abs(const Def& d) const { return {parts.data() + d.off, d.len}; }

  // After kv itself, each entry of an inline-table value is recorded under kv's full key plus its
  // own keys, recursively: in [a], b = { c = 1 } gives a.b and a.b.c.
  void Record(std::size_t off, std::size_t len, const TKV& kv, const TSection* sec, const TValue* inline_table) {
    defs.push_back(Def{off, len, &kv, sec, inline_table});
    if (kv.val.kind != TKind::kTable) return;
    for (const TKV& inner : kv.val.kvs) {
      std::size_t sub = parts.size();
      // Each part is copied to a local before push_back, which may reallocate parts; inserting a
      // range of parts into parts itself is not allowed.
      for (std::size_t i = 0; i < len; ++i) {
        std::string_view part = parts[off + i];
        parts.push_back(part);
      }
      parts.insert(parts.end(), inner.keys.begin(), inner.keys.end());
      Record(sub, parts.size() - sub, inner, nullptr, &kv.val);
    }
  }

  static Index Build(const std::vector<TSection>& secs) {
    Index idx;
    idx.secs = &secs;
    for (const TSection& s : secs) {
      if (s.array) continue;
      for (const TKV& kv : s.kvs) {
        std::size_t off = idx.parts.size();
        // In [a.b], c.d = 1 has the full key a.b.c.d.
        idx.parts.insert(idx.parts.end(), s.header.begin(), s.header.end());
        idx.parts.insert(idx.parts.end(), kv.keys.begin(), kv.keys.end());
        idx.Record(off, idx.parts.size() - off, kv, &s, nullptr);
      }
    }
    return idx;
  }

  const Def* Exact(const Keys& path) const {
    for (const Def& d : defs) {
      if (d.len == path.size() && HasPrefix(Abs(d), path)) return &d;
    }
    return nullptr;
  }
  // The root section and [[...]] headers never match.
  const TSection* Header(const Keys& path) const {
    for (const TSection& s : *secs) {
      if (!s.root && !s.array && s.header == path) return &s;
    }
    return nullptr;
  }
  // A path is a table when a header starts with it, a key-value lies below it, or the key-value at
  // it holds an inline table.
  bool IsTable(const Keys& path) const {
    for (const TSection& s : *secs) {
      if (!s.root && HasPrefix(s.header, path)) return true;
    }
    for (const Def& d : defs) {
      if (!HasPrefix(Abs(d), path)) continue;
      if (d.len > path.size() || d.kv->val.kind == TKind::kTable) return true;
    }
    return false;
  }
  // A table made by dotted keys written directly in a section: the section
  // and its last key-value under the path.
  std::optional<std::pair<const TSection*, const TKV*>> Dotted(const Keys& path) const {
    // Looks for a key-value written directly in a section whose header is shorter than path and
    // whose key runs past it: in [a], b.c = 1 makes a.b such a table.
    const Def* found = nullptr;
    for (const Def& d : defs) {
      if (d.sec != nullptr && d.sec->header.size() < path.size() && d.len > path.size() && HasPrefix(Abs(d), path)) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    const TKV* last = nullptr;
    // The section's last key-value under path, so a new key follows the others of the same dotted
    // table; found's own key-value matches, so last is never null here.
    for (const TKV& kv : found->sec->kvs) {
      Keys full = found->sec->header;
      full.insert(full.end(), kv.keys.begin(), kv.keys.end());
      if (HasPrefix(full, path)) last = &kv;
    }
    return std::make_pair(found->sec, last);
  }
};

const char kErrArrayOfTables[] = "the path goes through an array of tables ([[...]]), which tav does not edit";
const char kErrParentValue[] = "a parent of the path holds a value, not a table; fix the entry by hand";

// Edits src for one mutation, each through Replace, which swaps in the new text and sets changed;
// secs and idx describe src as it was scanned before the edit.
class Editor {
 public:
  Editor(std::string& src, bool& changed, const std::vector<TSection>& secs, const Index& idx)
      : src_(src), changed_(changed), secs_(secs), idx_(idx) {}

  // Parents are tried from longest to one part: an inline table takes the rest inside its braces,
  // a dotted table takes it after its last entry, and a header takes a plain key only as the
  // direct parent.
  base::Error Insert(const Keys& path, const std::string& value_text, bool as_table) {
    std::size_t last = path.size() - 1;
    for (std::size_t i = last; i >= 1; --i) {
      Keys parent(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i));
      Keys rest(path.begin() + static_cast<std::ptrdiff_t>(i), path.end());
      const Def* d = idx_.Exact(parent);
      if (d != nullptr && d->kv->val.kind == TKind::kTable) return InsertInline(d->kv->val, rest, value_text);
      if (auto dotted = idx_.Dotted(parent)) {
        const TSection* sec = dotted->first;
        Keys key(path.begin() + static_cast<std::ptrdiff_t>(sec->header.size()), path.end());
        InsertInSection(*sec, key, value_text, dotted->second);
        return {};
      }
      if (const TSection* sec = idx_.Header(parent)) {
        if (i == last && !as_table) {
          InsertInSection(*sec, {path[last]}, value_text, nullptr);
          return {};
        }
        // Any other header hit ends the search, and the entry is written as a fresh section at the
        // end below.
        break;
      }
    }
    if (as_table) {
      // E.g. ensuring a.b appends "[a.b]"; setting a.b.c to "x" appends "[a.b]" followed by c =
      // "x".
      Replace(TextAppendBlock(src_, {"[" + Key(path) + "]"}));
    } else if (path.size() == 1) {
      InsertInSection(secs_[0], path, value_text, nullptr);
    } else {
      Keys table(path.begin(), path.end() - 1);
      Replace(TextAppendBlock(src_, {"[" + Key(table) + "]", Key({path.back()}) + " = " + value_text}));
    }
    return {};
  }

  // The line goes after follow (by default the section's last key-value) with follow's
  // indentation; an empty root section takes it after its leading comment lines, any other empty
  // section at its end.
  void InsertInSection(const TSection& sec, const Keys& key, const std::string& value_text, const TKV* follow) {
    if (follow == nullptr && !sec.kvs.empty()) follow = &sec.kvs.back();
    std::size_t pos;
    std::string indent;
    if (follow != nullptr) {
      pos = TextLineEnd(src_, follow->end);
      std::size_t ls = TextLineStart(src_, follow->start);
      indent = std::string(TextIndent(std::string_view(src_).substr(ls)));
    } else if (sec.root) {
      pos = AfterLeadingComments(src_);
    } else {
      pos = static_cast<std::size_t>(sec.end);
    }
    Replace(TextInsertLines(src_, pos, {indent + Key(key) + " = " + value_text}));
  }

  // Stops at the first line that is empty, blank, or does not begin with '#' after blanks and
  // tabs.
  static std::size_t AfterLeadingComments(std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
      std::string_view line = text.substr(off);
      std::size_t i = 0;
      while (i < line.size() && internal::IsBlankOrTab(line[i])) ++i;
      if (i >= line.size() || line[i] != '#') break;
      off = TextLineEnd(text, off);
    }
    return off;
  }

  // A table with entries gets ", key = value" after its last entry; an empty one becomes { key =
  // value }. A negative close is refused.
  base::Error InsertInline(const TValue& table, const Keys& key, const std::string& value_text) {
    std::string item = Key(key) + " = " + value_text;
    if (table.close < 0) return base::Errorf("cannot add to this inline table; edit it by hand");
    if (!table.kvs.empty()) {
      std::size_t at = table.kvs.back().end;
      Replace(TextSplice(src_, at, at, ", " + item));
      return {};
    }
    std::size_t open = static_cast<std::size_t>(table.start) + 1, close = static_cast<std::size_t>(table.close);
    // Everything between the braces is replaced, so only white space may lie there.
    if (!internal::AllXMLSpace(std::string_view(src_).substr(open, close - open))) {
      return base::Errorf("cannot add to this inline table; edit it by hand");
    }
    Replace(TextSplice(src_, open, close, " " + item + " "));
    return {};
  }

  // An equal string element makes this a no-op; otherwise the quoted value is added in the array's
  // layout, on the same line or on a new line.
  base::Error AppendElem(const TValue& v, const std::string& value) {
    if (v.kind != TKind::kArray) return base::Errorf("the key holds a value that is not an array; change it by hand");
    for (const TValue& e : v.elems) {
      if (e.kind == TKind::kString && e.str == value) return {};
    }
    if (v.close < 0) return base::Errorf("cannot add to this array; edit it by hand");
    std::string q = Quote(value);
    std::size_t open = static_cast<std::size_t>(v.start) + 1, close = static_cast<std::size_t>(v.close);
    if (v.elems.empty()) {
      // An array with only white space inside becomes ["v"]; otherwise the element goes right
      // after the bracket.
      if (internal::AllXMLSpace(std::string_view(src_).substr(open, close - open))) {
        Replace(TextSplice(src_, open, close, q));
      } else {
        Replace(TextSplice(src_, open, open, q));
      }
      return {};
    }
    const TValue& last = v.elems.back();
    if (last.end < 0) return base::Errorf("cannot add after a nested array or table; edit the array by hand");
    std::size_t last_end = static_cast<std::size_t>(last.end);
    std::string_view gap = std::string_view(src_).substr(last_end, close - last_end);
    bool trailing_comma = gap.substr(TextIndent(gap).size()).starts_with(",");
    if (gap.find('\n') == std::string_view::npos) {
      Replace(TextSplice(src_, last_end, last_end, ", " + q));
      return {};
    }
    std::size_t ls = TextLineStart(src_, static_cast<std::size_t>(last.start));
    // The new line takes the last element's indentation and keeps a trailing comma when the last
    // element had one.
    std::string line = std::string(TextIndent(std::string_view(src_).substr(ls))) + q + (trailing_comma ? "," : "");
    // Lines are inserted past last_end before the comma is spliced at last_end, so last_end still
    // points at the same byte when the comma goes in.
    Replace(TextInsertLines(src_, TextLineEnd(src_, last_end), {line}));
    if (!trailing_comma) Replace(TextSplice(src_, last_end, last_end, ","));
    return {};
  }

  // Removes an inline-table entry with one separating comma, a key-value with its whole lines, or
  // a [header] section; a path that matches nothing gives no error and no change.
  base::Error Remove(const Keys& path, const Def* d) {
    if (d != nullptr && d->inline_table != nullptr) {
      const std::vector<TKV>& kvs = d->inline_table->kvs;
      std::size_t i = 0;
      while (i < kvs.size() && &kvs[i] != d->kv) ++i;
      // Not last: cut up to the next entry's start, taking the comma after it; last of several:
      // cut from the previous entry's end, e.g. { a = 1, b = 2 } without b leaves { a = 1 }.
      if (i + 1 < kvs.size()) {
        Replace(TextSplice(src_, kvs[i].start, kvs[i + 1].start, ""));
      } else if (kvs.size() == 1) {
        Replace(TextSplice(src_, kvs[i].start, kvs[i].end, ""));
      } else {
        Replace(TextSplice(src_, kvs[i - 1].end, kvs[i].end, ""));
      }
      return {};
    }
    if (d != nullptr) {
      Replace(TextSplice(src_, TextLineStart(src_, d->kv->start), TextLineEnd(src_, d->kv->end), ""));
      return {};
    }
    // A section is removed only when no other header lies below it and no dotted key in another
    // section adds to it.
    if (const TSection* sec = idx_.Header(path)) {
      for (const TSection& other : secs_) {
        if (&other != sec && !other.root && HasPrefix(other.header, path)) {
          return base::Errorf("the table has sub-tables; remove them first");
        }
      }
      for (const Def& def : idx_.defs) {
        if (def.sec != nullptr && def.sec != sec && HasPrefix(idx_.Abs(def), path)) {
          return base::Errorf("the table is also defined by dotted keys elsewhere; edit it by hand");
        }
      }
      std::size_t end = sec->kvs.empty() ? static_cast<std::size_t>(sec->end) : TextLineEnd(src_, sec->kvs.back().end);
      Replace(TextRemoveBlock(src_, static_cast<std::size_t>(sec->start), end));
      return {};
    }
    if (idx_.IsTable(path)) {
      return base::Errorf(
          "removing a table written with dotted keys or only sub-tables is not supported; remove its keys");
    }
    return {};
  }

 private:
  void Replace(std::string text) {
    src_ = std::move(text);
    changed_ = true;
  }

  std::string& src_;
  bool& changed_;
  const std::vector<TSection>& secs_;
  const Index& idx_;
};

}  // namespace

// Rejects match steps and non-UTF-8 keys or values, scans src, refuses paths through arrays of
// tables or through a non-table value, then sets, ensures, removes or appends; changed is true
// only when src was rewritten.
base::Error ApplyOne(std::string& src, const Mutation& m, bool& changed) {
  changed = false;
  Keys path;
  for (const Step& s : m.Path) {
    if (s.HasMatch()) return base::Errorf("TOML paths do not support [key=value] matches");
    path.push_back(s.Name);
  }
  // A TOML file is UTF-8; other bytes could not be written as they are.
  for (const std::string& k : path) {
    if (!base::utf8::Valid(k)) return base::Errorf("the path is not valid UTF-8");
  }
  if (!base::utf8::Valid(m.Value)) return base::Errorf("the value is not valid UTF-8");
  // Only the sections on the path, or below it, matter to the edit.
  auto secs = ScanTOML(src, &path);
  if (!secs.ok()) return secs.error();
  Index idx = Index::Build(*secs);
  for (const TSection& s : *secs) {
    // E.g. [[bin]] with the path bin.name.
    if (s.array && HasPrefix(path, s.header)) return base::Errorf(kErrArrayOfTables);
  }
  for (const Def& d : idx.defs) {
    // A shorter key-value on the path holding a plain value blocks the edit; a remove below it is
    // a no-op, since nothing can be there.
    if (d.len < path.size() && HasPrefix(path, idx.Abs(d)) && d.kv->val.kind != TKind::kTable) {
      if (m.Op == Op::kRemove) return {};
      return base::Errorf(kErrParentValue);
    }
  }
  Editor ed(src, changed, *secs, idx);
  const Def* d = idx.Exact(path);
  switch (m.Op) {
    case Op::kSet: {
      if (d != nullptr) {
        const TValue& v = d->kv->val;
        if (v.kind != TKind::kString)
          return base::Errorf("the key holds a value that is not a string; change it by hand");
        // An equal value leaves src and changed as they are.
        if (v.str == m.Value) return {};
        // Only the value's bytes change; the key, spacing and comments stay.
        src = TextSplice(src, static_cast<std::size_t>(v.start), static_cast<std::size_t>(v.end), Quote(m.Value));
        changed = true;
        return {};
      }
      if (idx.IsTable(path)) return base::Errorf("the path is a table, not a key");
      return ed.Insert(path, Quote(m.Value), false);
    }
    case Op::kEnsure:
      if (d != nullptr || idx.IsTable(path)) return {};
      // Added as an empty table: "{}" in an inline or dotted parent, else a [path] section.
      return ed.Insert(path, "{}", true);
    case Op::kRemove: return ed.Remove(path, d);
    case Op::kAppend:
      if (d != nullptr) return ed.AppendElem(d->kv->val, m.Value);
      if (idx.IsTable(path)) return base::Errorf("the path is a table, not an array");
      // A missing key becomes a one-element array, e.g. ["v"].
      return ed.Insert(path, "[" + Quote(m.Value) + "]", false);
    default: return base::Errorf("unknown operation");
  }
}

}  // namespace tav::mergefile::toml_internal
