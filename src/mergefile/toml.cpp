// The "toml" driver: TOML files such as Cargo's .cargo/config.toml. Our own
// scanner finds the byte positions of headers, keys and values; toml++ is the
// strict reader and the model check after every change. Edits are splices
// into the unchanged text.
#include <toml++/toml.h>

#include <cmath>
#include <optional>
#include <span>

#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/driver.h"
#include "mergefile/linetext.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {

namespace toml_internal {

namespace {

constexpr std::size_t kMaxKeyDepth = 256;
// toml++ refuses more than 256 nested arrays and inline tables itself; the
// scanner stops a little later so that toml++ gives its own message first.
constexpr int kMaxNesting = 300;

const base::Error& ErrSyntax() {
  static const base::Error& e = *new base::Error(base::Error::New("the file is not valid TOML; fix it and run again"));
  return e;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  base::Result<std::vector<TSection>> Scan() {
    std::vector<TSection> secs(1);
    secs[0].root = true;
    while (true) {
      SkipSpaceCommentsNewlines();
      if (AtEnd()) break;
      if (s_[pos_] == '[') {
        TSection sec;
        sec.array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
        pos_ += sec.array ? 2 : 1;
        SkipBlanks();
        std::size_t first = 0, last = 0;
        if (base::Error err = ReadKey(sec.header, first, last)) return err;
        if (sec.header.size() > kMaxKeyDepth) return ErrTooDeep();
        SkipBlanks();
        if (sec.array) {
          if (s_.substr(pos_, 2) != "]]") return ErrSyntax();
          pos_ += 2;
        } else {
          if (AtEnd() || s_[pos_] != ']') return ErrSyntax();
          ++pos_;
        }
        sec.start = static_cast<std::ptrdiff_t>(TextLineStart(s_, first));
        sec.end = static_cast<std::ptrdiff_t>(TextLineEnd(s_, first));
        if (base::Error err = EndOfLine()) return err;
        secs.push_back(std::move(sec));
        continue;
      }
      TKV kv;
      if (base::Error err = ReadKV(kv, secs.back().header.size(), 0)) return err;
      if (base::Error err = EndOfLine()) return err;
      secs.back().kvs.push_back(std::move(kv));
    }
    return secs;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && internal::IsBlankOrTab(s_[pos_])) ++pos_;
  }
  bool AtNewline() const {
    return !AtEnd() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'));
  }
  void SkipNewline() { pos_ += s_[pos_] == '\r' ? 2 : 1; }
  void SkipComment() {
    if (!AtEnd() && s_[pos_] == '#') {
      while (!AtEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    }
  }
  void SkipSpaceCommentsNewlines() {
    while (true) {
      SkipBlanks();
      SkipComment();
      if (!AtNewline()) return;
      SkipNewline();
    }
  }
  base::Error EndOfLine() {
    SkipBlanks();
    SkipComment();
    if (AtEnd()) return {};
    if (!AtNewline()) return ErrSyntax();
    SkipNewline();
    return {};
  }

  base::Error ReadKey(std::vector<std::string>& parts, std::size_t& first, std::size_t& last) {
    while (true) {
      if (AtEnd()) return ErrSyntax();
      std::size_t start = pos_;
      std::string part;
      char c = s_[pos_];
      if (c == '"') {
        if (base::Error err = BasicString(part)) return err;
      } else if (c == '\'') {
        if (base::Error err = LiteralString(part)) return err;
      } else {
        while (!AtEnd() && IsBareKeyChar(s_[pos_])) ++pos_;
        if (pos_ == start) return ErrSyntax();
        part = std::string(s_.substr(start, pos_ - start));
      }
      if (parts.empty()) first = start;
      last = pos_;
      parts.push_back(std::move(part));
      if (parts.size() > kMaxKeyDepth) return ErrTooDeep();
      SkipBlanks();
      if (AtEnd() || s_[pos_] != '.') return {};
      ++pos_;
      SkipBlanks();
    }
  }

  base::Error ReadKV(TKV& kv, std::size_t depth, int nesting) {
    std::size_t first = 0, last = 0;
    if (base::Error err = ReadKey(kv.keys, first, last)) return err;
    if (depth + kv.keys.size() > kMaxKeyDepth) return ErrTooDeep();
    kv.start = first;
    SkipBlanks();
    if (AtEnd() || s_[pos_] != '=') return ErrSyntax();
    ++pos_;
    SkipBlanks();
    if (base::Error err = ReadValue(kv.val, depth + kv.keys.size(), nesting, true)) return err;
    kv.end = pos_;
    return {};
  }

  base::Error ReadValue(TValue& v, std::size_t depth, int nesting, bool positioned) {
    if (AtEnd()) return ErrSyntax();
    std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"' || c == '\'') {
      v.kind = TKind::kString;
      base::Error err = c == '"' ? BasicString(v.str) : LiteralString(v.str);
      if (err) return err;
      v.start = static_cast<std::ptrdiff_t>(start);
      v.end = static_cast<std::ptrdiff_t>(pos_);
      return {};
    }
    if (c == '[' || c == '{') {
      if (nesting + 1 > kMaxNesting) return ErrSyntax();
      ++pos_;
      if (c == '[') {
        v.kind = TKind::kArray;
        while (true) {
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ']') break;
          TValue elem;
          if (base::Error err = ReadValue(elem, depth, nesting + 1, false)) return err;
          v.elems.push_back(std::move(elem));
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] != ']') return ErrSyntax();
          break;
        }
      } else {
        v.kind = TKind::kTable;
        SkipBlanks();
        if (!AtEnd() && s_[pos_] != '}') {
          while (true) {
            SkipBlanks();
            TKV kv;
            if (base::Error err = ReadKV(kv, depth, nesting + 1)) return err;
            v.kvs.push_back(std::move(kv));
            SkipBlanks();
            if (AtEnd()) return ErrSyntax();
            if (s_[pos_] == ',') {
              ++pos_;
              continue;
            }
            if (s_[pos_] != '}') return ErrSyntax();
            break;
          }
        }
        if (AtEnd() || s_[pos_] != '}') return ErrSyntax();
      }
      if (positioned) {
        v.start = static_cast<std::ptrdiff_t>(start);
        v.close = static_cast<std::ptrdiff_t>(pos_);
        v.end = static_cast<std::ptrdiff_t>(pos_ + 1);
      }
      ++pos_;
      return {};
    }
    auto delim = [](char ch) {
      return ch == ' ' || ch == '\t' || ch == ',' || ch == ']' || ch == '}' || ch == '#' || ch == '\r' || ch == '\n';
    };
    while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    // A date and a time separated by a blank are one token.
    if (pos_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && pos_ + 3 < s_.size() && s_[pos_] == ' ' &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 2])) && s_[pos_ + 3] == ':') {
      ++pos_;
      while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    }
    if (pos_ == start) return ErrSyntax();
    v.kind = TKind::kOther;
    v.start = static_cast<std::ptrdiff_t>(start);
    v.end = static_cast<std::ptrdiff_t>(pos_);
    return {};
  }

  base::Error Escape(std::string& out) {
    // pos_ is on the character after the backslash.
    if (AtEnd()) return ErrSyntax();
    char e = s_[pos_++];
    switch (e) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1b'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s_.size() - pos_ < n) return ErrSyntax();
        char32_t r = 0;
        for (std::size_t i = 0; i < n; ++i) {
          int h = Hex(s_[pos_ + i]);
          if (h < 0) return ErrSyntax();
          r = r * 16 + static_cast<char32_t>(h);
        }
        pos_ += n;
        if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return ErrSyntax();
        base::utf8::AppendRune(out, r);
        return {};
      }
      default: return ErrSyntax();
    }
  }

  base::Error BasicString(std::string& out) {
    if (s_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      while (true) {
        if (AtEnd()) return ErrSyntax();
        if (s_.substr(pos_, 3) == "\"\"\"") {
          std::size_t q = 0;
          while (pos_ + q < s_.size() && s_[pos_ + q] == '"') ++q;
          if (q > 5) return ErrSyntax();
          out.append(q - 3, '"');
          pos_ += q;
          return {};
        }
        char c = s_[pos_];
        if (c == '\\') {
          ++pos_;
          std::size_t save = pos_;
          SkipBlanks();
          if (AtNewline()) {
            while (!AtEnd() && (internal::IsBlankOrTab(s_[pos_]) || AtNewline())) {
              if (AtNewline()) {
                SkipNewline();
              } else {
                ++pos_;
              }
            }
            continue;
          }
          pos_ = save;
          if (base::Error err = Escape(out)) return err;
          continue;
        }
        out += c;
        ++pos_;
      }
    }
    ++pos_;
    while (true) {
      if (AtEnd() || s_[pos_] == '\n' || s_[pos_] == '\r') return ErrSyntax();
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (base::Error err = Escape(out)) return err;
        continue;
      }
      // The run of plain characters up to the next quote, escape or line end.
      std::size_t run = pos_ + 1;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && s_[run] != '\n' && s_[run] != '\r') ++run;
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
    }
  }

  base::Error LiteralString(std::string& out) {
    if (s_.substr(pos_, 3) == "'''") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      std::size_t close = s_.find("'''", pos_);
      if (close == std::string_view::npos) return ErrSyntax();
      std::size_t q = 0;
      while (close + q < s_.size() && s_[close + q] == '\'') ++q;
      if (q > 5) return ErrSyntax();
      out.append(s_.substr(pos_, close - pos_));
      out.append(q - 3, '\'');
      pos_ = close + q;
      return {};
    }
    ++pos_;
    std::size_t start = pos_;
    while (!AtEnd() && s_[pos_] != '\'' && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    if (AtEnd() || s_[pos_] != '\'') return ErrSyntax();
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

const base::Error& ErrTooDeep() {
  static const base::Error& e = *new base::Error(base::Error::New(
      base::Sprintf("the file nests tables more than %d levels deep; tav does not edit it", kMaxKeyDepth)));
  return e;
}

base::Result<std::vector<TSection>> ScanTOML(std::string_view text) { return Scanner(text).Scan(); }

}  // namespace toml_internal

namespace {

using toml_internal::TKind;
using toml_internal::TKV;
using toml_internal::TSection;
using toml_internal::TValue;
using Keys = std::vector<std::string>;

// The scanner must have accepted a text, or the text must hold few enough
// separators, before toml++ reads it: toml++ recurses once per key part and
// runs out of stack on keys of tens of thousands of parts.
constexpr std::size_t kMaxSeparatorsForReader = 2000;

std::size_t CountSeparators(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (c == '.' || c == '[' || c == '{');
  return n;
}

struct Decoded {
  std::optional<toml::table> table;
  base::Error err;
  int line = 0, column = 0;
};

Decoded Decode(std::string_view text) {
  Decoded d;
  try {
    d.table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    d.err = base::Error::New(std::string(e.description()));
    d.line = static_cast<int>(e.source().begin.line);
    d.column = static_cast<int>(e.source().begin.column);
  } catch (const std::exception& e) {
    d.err = base::Error::New(e.what());
  }
  return d;
}

// A table that holds nothing but (recursively) empty tables.
bool IsEmptyTable(const toml::node& n) {
  if (!n.is_table()) return false;
  for (const auto& [k, v] : *n.as_table()) {
    if (!IsEmptyTable(v)) return false;
  }
  return true;
}

// Deep equality of decoded values; NaN equals NaN. An empty table equals a
// missing one: a table that only a removed sub-table created goes with it.
bool Equal(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      // Both iterate in the order of their keys: one walk pairs them.
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      auto xi = x.begin(), yi = y.begin();
      while (xi != x.end() || yi != y.end()) {
        int order = xi == x.end() ? 1 : yi == y.end() ? -1 : (*xi).first.str().compare((*yi).first.str());
        if (order < 0) {
          if (!IsEmptyTable((*xi).second)) return false;
          ++xi;
        } else if (order > 0) {
          if (!IsEmptyTable((*yi).second)) return false;
          ++yi;
        } else {
          if (!Equal((*xi).second, (*yi).second)) return false;
          ++xi;
          ++yi;
        }
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// Applies one mutation to the decoded model; false when the model is sure
// to be unchanged.
bool ModelApply(toml::table& model, Op op, const Keys& path, const std::string& value) {
  toml::table* cur = &model;
  bool changed = false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* n = cur->get(path[i]);
    if (n != nullptr) {
      if (!n->is_table()) return changed;
      cur = n->as_table();
      continue;
    }
    if (op == Op::kRemove) return changed;
    cur = cur->insert_or_assign(path[i], toml::table{}).first->second.as_table();
    changed = true;
  }
  const std::string& key = path.back();
  switch (op) {
    case Op::kSet: {
      const toml::node* n = cur->get(key);
      if (n != nullptr && n->is_string() && n->as_string()->get() == value) return changed;
      cur->insert_or_assign(key, value);
      return true;
    }
    case Op::kEnsure:
      if (cur->contains(key)) return changed;
      cur->insert_or_assign(key, toml::table{});
      return true;
    case Op::kRemove: return cur->erase(key) > 0 || changed;
    case Op::kAppend: {
      toml::array list;
      if (toml::node* n = cur->get(key); n != nullptr && n->is_array()) list = *n->as_array();
      for (const toml::node& e : list) {
        if (e.is_string() && e.as_string()->get() == value) return changed;
      }
      list.push_back(value);
      cur->insert_or_assign(key, std::move(list));
      return true;
    }
    default: return changed;
  }
}

// Keys as parts of a path, or as views of the scanner's parts.
template <class A, class B>
bool HasPrefix(const A& s, const B& prefix) {
  if (prefix.size() > s.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (s[i] != prefix[i]) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    char32_t r = (d.rune == base::utf8::kRuneError && d.size == 1) ? base::utf8::kRuneError : d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += base::Sprintf("\\u%04X", static_cast<unsigned>(r));
        } else {
          base::utf8::AppendRune(out, r);
        }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string Key(const Keys& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    const std::string& p = parts[i];
    bool bare = !p.empty();
    for (char c : p) bare = bare && toml_internal::IsBareKeyChar(c);
    out += bare ? p : Quote(p);
  }
  return out;
}

// A key-value and its full key, kept as a run of Index::parts.
struct Def {
  std::size_t off = 0, len = 0;
  const TKV* kv = nullptr;
  const TSection* sec = nullptr;
  const TValue* inline_table = nullptr;
};

struct Index {
  const std::vector<TSection>* secs = nullptr;
  // Views of the scanner's key parts: the full keys of all defs, one after
  // the other, so that the index costs no allocation per key-value.
  std::vector<std::string_view> parts;
  std::vector<Def> defs;

  std::span<const std::string_view> Abs(const Def& d) const { return {parts.data() + d.off, d.len}; }

  void Record(std::size_t off, std::size_t len, const TKV& kv, const TSection* sec, const TValue* inline_table) {
    defs.push_back(Def{off, len, &kv, sec, inline_table});
    if (kv.val.kind != TKind::kTable) return;
    for (const TKV& inner : kv.val.kvs) {
      std::size_t sub = parts.size();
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
  const TSection* Header(const Keys& path) const {
    for (const TSection& s : *secs) {
      if (!s.root && !s.array && s.header == path) return &s;
    }
    return nullptr;
  }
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
    const Def* found = nullptr;
    for (const Def& d : defs) {
      if (d.sec != nullptr && d.sec->header.size() < path.size() && d.len > path.size() && HasPrefix(Abs(d), path)) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    const TKV* last = nullptr;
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

struct TOMLDoc : TextDocument {
  // What the reader and the scanner made of src when it was read, until
  // Apply takes them. Apply leaves the reading of the text it verified.
  std::optional<toml::table> decoded;
  std::optional<std::vector<TSection>> secs;
  // Whether Apply replaced src.
  bool edited = false;
};

class Editor {
 public:
  Editor(std::string& src, bool& edited, const std::vector<TSection>& secs, const Index& idx)
      : src_(src), edited_(edited), secs_(secs), idx_(idx) {}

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
        break;
      }
    }
    if (as_table) {
      Text() = TextAppendBlock(src_, {"[" + Key(path) + "]"});
    } else if (path.size() == 1) {
      InsertInSection(secs_[0], path, value_text, nullptr);
    } else {
      Keys table(path.begin(), path.end() - 1);
      Text() = TextAppendBlock(src_, {"[" + Key(table) + "]", Key({path.back()}) + " = " + value_text});
    }
    return {};
  }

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
    Text() = TextInsertLines(src_, pos, {indent + Key(key) + " = " + value_text});
  }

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

  base::Error InsertInline(const TValue& table, const Keys& key, const std::string& value_text) {
    std::string item = Key(key) + " = " + value_text;
    if (table.close < 0) return base::Errorf("cannot add to this inline table; edit it by hand");
    if (!table.kvs.empty()) {
      std::size_t at = table.kvs.back().end;
      Text() = TextSplice(src_, at, at, ", " + item);
      return {};
    }
    std::size_t open = static_cast<std::size_t>(table.start) + 1, close = static_cast<std::size_t>(table.close);
    if (!internal::AllXMLSpace(std::string_view(src_).substr(open, close - open))) {
      return base::Errorf("cannot add to this inline table; edit it by hand");
    }
    Text() = TextSplice(src_, open, close, " " + item + " ");
    return {};
  }

  base::Error AppendElem(const TValue& v, const std::string& value) {
    if (v.kind != TKind::kArray) return base::Errorf("the key holds a value that is not an array; change it by hand");
    for (const TValue& e : v.elems) {
      if (e.kind == TKind::kString && e.str == value) return {};
    }
    if (v.close < 0) return base::Errorf("cannot add to this array; edit it by hand");
    std::string q = Quote(value);
    std::size_t open = static_cast<std::size_t>(v.start) + 1, close = static_cast<std::size_t>(v.close);
    if (v.elems.empty()) {
      if (internal::AllXMLSpace(std::string_view(src_).substr(open, close - open))) {
        Text() = TextSplice(src_, open, close, q);
      } else {
        Text() = TextSplice(src_, open, open, q);
      }
      return {};
    }
    const TValue& last = v.elems.back();
    if (last.end < 0) return base::Errorf("cannot add after a nested array or table; edit the array by hand");
    std::size_t last_end = static_cast<std::size_t>(last.end);
    std::string_view gap = std::string_view(src_).substr(last_end, close - last_end);
    bool trailing_comma = gap.substr(TextIndent(gap).size()).starts_with(",");
    if (gap.find('\n') == std::string_view::npos) {
      Text() = TextSplice(src_, last_end, last_end, ", " + q);
      return {};
    }
    std::size_t ls = TextLineStart(src_, static_cast<std::size_t>(last.start));
    std::string line = std::string(TextIndent(std::string_view(src_).substr(ls))) + q + (trailing_comma ? "," : "");
    Text() = TextInsertLines(src_, TextLineEnd(src_, last_end), {line});
    if (!trailing_comma) Text() = TextSplice(src_, last_end, last_end, ",");
    return {};
  }

  base::Error Remove(const Keys& path, const Def* d) {
    if (d != nullptr && d->inline_table != nullptr) {
      const std::vector<TKV>& kvs = d->inline_table->kvs;
      std::size_t i = 0;
      while (i < kvs.size() && &kvs[i] != d->kv) ++i;
      if (i + 1 < kvs.size()) {
        Text() = TextSplice(src_, kvs[i].start, kvs[i + 1].start, "");
      } else if (kvs.size() == 1) {
        Text() = TextSplice(src_, kvs[i].start, kvs[i].end, "");
      } else {
        Text() = TextSplice(src_, kvs[i - 1].end, kvs[i].end, "");
      }
      return {};
    }
    if (d != nullptr) {
      Text() = TextSplice(src_, TextLineStart(src_, d->kv->start), TextLineEnd(src_, d->kv->end), "");
      return {};
    }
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
      Text() = TextRemoveBlock(src_, static_cast<std::size_t>(sec->start), end);
      return {};
    }
    if (idx_.IsTable(path)) {
      return base::Errorf(
          "removing a table written with dotted keys or only sub-tables is not supported; remove its keys");
    }
    return {};
  }

 private:
  // The text, to be replaced: marked as edited.
  std::string& Text() {
    edited_ = true;
    return src_;
  }

  std::string& src_;
  bool& edited_;
  const std::vector<TSection>& secs_;
  const Index& idx_;
};

base::Error ApplyOne(TOMLDoc& doc, const Mutation& m) {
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
  // The scan Parse made of the same text serves the first mutation.
  std::optional<std::vector<TSection>> secs = std::move(doc.secs);
  doc.secs.reset();
  if (!secs) {
    auto scanned = toml_internal::ScanTOML(doc.src);
    if (!scanned.ok()) return scanned.error();
    secs = std::move(*scanned);
  }
  Index idx = Index::Build(*secs);
  for (const TSection& s : *secs) {
    if (s.array && HasPrefix(path, s.header)) return base::Errorf(kErrArrayOfTables);
  }
  for (const Def& d : idx.defs) {
    if (d.len < path.size() && HasPrefix(path, idx.Abs(d)) && d.kv->val.kind != TKind::kTable) {
      if (m.Op == Op::kRemove) return {};
      return base::Errorf(kErrParentValue);
    }
  }
  Editor ed(doc.src, doc.edited, *secs, idx);
  const Def* d = idx.Exact(path);
  switch (m.Op) {
    case Op::kSet: {
      if (d != nullptr) {
        const TValue& v = d->kv->val;
        if (v.kind != TKind::kString)
          return base::Errorf("the key holds a value that is not a string; change it by hand");
        if (v.str == m.Value) return {};
        doc.src =
            TextSplice(doc.src, static_cast<std::size_t>(v.start), static_cast<std::size_t>(v.end), Quote(m.Value));
        doc.edited = true;
        return {};
      }
      if (idx.IsTable(path)) return base::Errorf("the path is a table, not a key");
      return ed.Insert(path, Quote(m.Value), false);
    }
    case Op::kEnsure:
      if (d != nullptr || idx.IsTable(path)) return {};
      return ed.Insert(path, "{}", true);
    case Op::kRemove: return ed.Remove(path, d);
    case Op::kAppend:
      if (d != nullptr) return ed.AppendElem(d->kv->val, m.Value);
      if (idx.IsTable(path)) return base::Errorf("the path is a table, not an array");
      return ed.Insert(path, "[" + Quote(m.Value) + "]", false);
    default: return base::Errorf("unknown operation");
  }
}

// The steps edit the text and a model of what it reads as; Finish reads the
// edited text once and checks that it reads as the model.
class TOMLEdit : public TextEdit {
 public:
  TOMLEdit(TOMLDoc& doc, toml::table model) : doc_(doc), model_(std::move(model)) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = ApplyOne(doc_, m)) return err;
    Keys path;
    for (const mergefile::Step& s : m.Path) path.push_back(s.Name);
    model_changed_ = ModelApply(model_, m.Op, path, m.Value) || model_changed_;
    return {};
  }
  base::Error Finish() override {
    // Neither the text nor the model changed: the text still reads as the
    // model, nothing to read again.
    if (!model_changed_ && !doc_.edited) {
      doc_.decoded = std::move(model_);
      return {};
    }
    Decoded edited = Decode(doc_.src);
    if (edited.err) return ErrUnreadableEdit("TOML");
    if (!Equal(*edited.table, model_)) return ErrStrayChange();
    doc_.decoded = std::move(edited.table);
    return {};
  }

 private:
  TOMLDoc& doc_;
  toml::table model_;
  bool model_changed_ = false;
};

class TOMLDriver : public TextDriver<TOMLDoc> {
 public:
  TOMLDriver() : TextDriver("a TOML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto secs = toml_internal::ScanTOML(bytes);
    if (!secs.ok()) {
      if (base::Is(secs.error(), toml_internal::ErrTooDeep())) return secs.error();
      if (CountSeparators(bytes) > kMaxSeparatorsForReader) {
        return base::Errorf("the file is not valid TOML; fix it and run again");
      }
    }
    Decoded dec = Decode(bytes);
    if (dec.err) {
      if (dec.line > 0) {
        return base::Errorf("line %d, column %d: the file is not valid TOML; fix it and run again", dec.line,
                            dec.column);
      }
      return base::Errorf("the file is not valid TOML; fix it and run again");
    }
    if (!secs.ok()) return base::Errorf("the file is not valid TOML; fix it and run again");
    auto doc = std::make_shared<TOMLDoc>();
    doc->src = std::string(bytes);
    doc->decoded = std::move(dec.table);
    doc->secs = std::move(*secs);
    return std::shared_ptr<Document>(doc);
  }
  // The text Apply left was read by toml++ there; only the scan is new.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<TOMLDoc*>(doc.get());
    if (d == nullptr || !d->decoded || d->src != bytes) return Driver::ParseSerialized(std::move(doc), bytes);
    auto secs = toml_internal::ScanTOML(bytes);
    if (!secs.ok()) return Driver::ParseSerialized(std::move(doc), bytes);
    d->secs = std::move(*secs);
    return doc;
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(TOMLDoc& doc) const override {
    // The model starts from the reading Parse made of the same text.
    toml::table model;
    if (doc.decoded) {
      model = std::move(*doc.decoded);
      doc.decoded.reset();
    } else {
      Decoded dec = Decode(doc.src);
      if (dec.err) return base::Errorf("the file is not valid TOML");
      model = std::move(*dec.table);
    }
    doc.edited = false;
    return std::unique_ptr<TextEdit>(std::make_unique<TOMLEdit>(doc, std::move(model)));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewTOMLDriver() { return std::make_shared<TOMLDriver>(); }

}  // namespace tav::mergefile
