// The "yaml" driver: YAML files such as RubyGems' .gem/credentials. libyaml's
// events give a node tree with styles, anchors and positions; edits replace
// one scalar, write a value after an empty key, insert block lines in the
// file's indent step, or delete whole lines. A model of the intended result
// is compared with the edited file after every change.
#include <yaml.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/linetext.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"

namespace tav::mergefile {

namespace {

// ---- The reader ----

enum class YKind { kSequence, kMapping, kScalar, kAlias };

// A node's children, kept by the tree with their count just before them.
class KidList {
 public:
  KidList() = default;
  explicit KidList(const uint32_t* p) : p_(p) {}
  std::size_t size() const { return p_ == nullptr ? 0 : p_[-1]; }
  bool empty() const { return size() == 0; }
  uint32_t operator[](std::size_t i) const { return p_[i]; }
  uint32_t back() const { return p_[size() - 1]; }
  const uint32_t* begin() const { return p_; }
  const uint32_t* end() const { return p_ + size(); }

 private:
  const uint32_t* p_ = nullptr;
};

struct YNode {
  YKind kind = YKind::kScalar;
  bool tagged = false, double_quoted = false, single_quoted = false, literal = false, folded = false, flow = false,
       plain = false;
  // Texts and children are kept by the tree (YTree::Keep) or literals.
  std::string_view tag;
  const char* anchor = nullptr;  // none, or a name ended by a NUL
  std::string_view value;
  KidList kids;  // mapping: key, value, key, value ...
  uint32_t line = 1, column = 1;
  // The line of a scalar's last character (a quoted or plain scalar may
  // continue on lines that are not indented deeper than its key).
  uint32_t last_line = 1;
};

// A list that grows in blocks, from 16 items to 4096, so that what it holds
// never moves and a small text costs little.
template <class T>
class BlockList {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) {
    auto [b, off] = Locate(i);
    return blocks_[b][off];
  }
  const T& operator[](std::size_t i) const {
    auto [b, off] = Locate(i);
    return blocks_[b][off];
  }
  void push_back(T v) {
    auto [b, off] = Locate(size_);
    if (b == blocks_.size()) blocks_.emplace_back(new T[b < kRampBlocks ? kFirst << b : kMax]);
    blocks_[b][off] = std::move(v);
    ++size_;
  }

 private:
  static constexpr std::size_t kFirst = 16, kMax = 4096, kRampBlocks = 9;
  static constexpr std::size_t kRamp = kFirst * ((std::size_t{1} << kRampBlocks) - 1);  // the ramp's items
  static std::pair<std::size_t, std::size_t> Locate(std::size_t i) {
    if (i < kRamp) {
      std::size_t b = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
      return {b, i - kFirst * ((std::size_t{1} << b) - 1)};
    }
    return {kRampBlocks + (i - kRamp) / kMax, (i - kRamp) % kMax};
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Nodes are kept flat so that deep documents need no deep recursion. The
// texts and child lists of all nodes share a few large blocks rather than
// an allocation each.
struct YTree {
  BlockList<YNode> nodes;
  std::ptrdiff_t root = -1;

  const YNode& at(std::size_t i) const { return nodes[i]; }
  // A tag, kept once where it stays.
  std::string_view Own(std::string_view s) {
    for (std::string_view known : {"!!str", "!!null", "!!bool", "!!int", "!!float", "!!map", "!!seq"}) {
      if (s == known) return known;
    }
    return Keep(s);
  }
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  // A name ended by a NUL; null for an empty one.
  const char* KeepName(std::string_view s) {
    if (s.empty()) return nullptr;
    char* p = static_cast<char*>(Alloc(s.size() + 1, 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
  }
  KidList Keep(const std::vector<uint32_t>& kids) {
    if (kids.empty()) return {};
    auto* p = static_cast<uint32_t*>(Alloc((kids.size() + 1) * sizeof(uint32_t), alignof(uint32_t)));
    p[0] = static_cast<uint32_t>(kids.size());
    std::memcpy(p + 1, kids.data(), kids.size() * sizeof(uint32_t));
    return KidList(p + 1);
  }

 private:
  // Blocks grow from 1 KiB to 1 MiB; a request of more than 64 KiB has a
  // block of its own.
  void* Alloc(std::size_t n, std::size_t align) {
    if (n > (64u << 10)) {
      big_.emplace_back(new char[n]);
      return big_.back().get();
    }
    std::size_t at = (used_ + align - 1) / align * align;
    if (blocks_.empty() || at + n > cap_) {
      cap_ = std::max(n, blocks_.empty() ? 1024 : std::min<std::size_t>(cap_ * 2, 1u << 20));
      blocks_.emplace_back(new char[cap_]);
      at = 0;
    }
    used_ = at + n;
    return blocks_.back().get() + at;
  }

  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0, cap_ = 0;  // of the last block
};

bool Match(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsCoreFloat(std::string_view s) {
  if (Match(s, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (Match(t, {".inf", ".Inf", ".INF"})) return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The tag of a plain scalar by the YAML 1.2 core schema.
std::string_view ResolvePlain(std::string_view s) {
  if (Match(s, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (Match(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (AllDigits(t, 10)) return "!!int";
  if (s.starts_with("0o") && AllDigits(s.substr(2), 8)) return "!!int";
  if (s.starts_with("0x") && AllDigits(s.substr(2), 16)) return "!!int";
  if (IsCoreFloat(s)) return "!!float";
  return "!!str";
}

std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with(kLong)) return "!!" + std::string(tag.substr(kLong.size()));
  return std::string(tag);
}

std::size_t ByteCol(std::string_view s, std::size_t n);

// Mappings and lists nested deeper than this are refused as soon as the
// reader meets them: libyaml's bookkeeping grows with the depth, so a hostile
// file of tens of thousands of levels would take minutes to read.
constexpr std::size_t kMaxNesting = 256;

struct ReadResult {
  enum Status { kOK, kFailed, kMore, kTooDeep } status = kOK;
  std::string message;  // for kFailed
  YTree tree;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The first document, and whether another follows.
  ReadResult Read() {
    ReadResult r;
    Event ev;
    if (!Next(ev)) return Fail(r);
    if (ev.e.type != YAML_STREAM_START_EVENT) return Fail(r);
    if (!Next(ev)) return Fail(r);
    if (ev.e.type == YAML_STREAM_END_EVENT) return r;  // no document
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) return Fail(r);
    std::vector<std::size_t> open;
    // The children of each open collection, kept by the tree when it closes.
    std::vector<std::vector<uint32_t>> pending;
    std::unordered_set<std::string_view> anchors;
    // Where the text before the current event ends (line from 1). The end
    // of a block collection is marked where the next token starts, so it
    // does not count; the "}" or "]" of a flow collection does.
    std::size_t prev_end_line = 1;
    while (true) {
      if (!Next(ev)) return Fail(r);
      yaml_event_t& e = ev.e;
      std::size_t before = prev_end_line;
      if (e.type == YAML_DOCUMENT_END_EVENT) break;
      if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
        if (!open.empty()) {
          YNode& closed = r.tree.nodes[open.back()];
          if (closed.flow) {
            closed.last_line = std::max<std::size_t>(closed.last_line, e.end_mark.line + 1);
            prev_end_line = e.end_mark.line + 1;
          }
          std::vector<uint32_t>& kids = pending[open.size() - 1];
          closed.kids = r.tree.Keep(kids);
          kids.clear();
          open.pop_back();
        }
        continue;
      }
      // An end mark at the start of a line belongs to the line before.
      prev_end_line =
          e.end_mark.column == 0 && e.end_mark.line > e.start_mark.line ? e.end_mark.line : e.end_mark.line + 1;
      YNode n;
      n.line = e.start_mark.line + 1;
      n.column = e.start_mark.column + 1;
      n.last_line = n.line;
      if (e.type == YAML_SCALAR_EVENT && e.end_mark.line > e.start_mark.line) {
        // An end mark at the start of a line belongs to the line before.
        n.last_line = e.end_mark.column == 0 ? e.end_mark.line : e.end_mark.line + 1;
      }
      if (e.type == YAML_SCALAR_EVENT && e.start_mark.index == e.end_mark.index && !ImpliedAfterIndicator(e)) {
        // An empty value with no indicator of its own (the value of a "?"
        // key without ":") is marked where the next token starts, which may
        // be the next entry's line; it belongs where the text before it ends.
        n.line = n.last_line = before;
        prev_end_line = before;
      }
      const char* tag = nullptr;
      const char* anchor = nullptr;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          n.kind = YKind::kScalar;
          auto& s = e.data.scalar;
          n.value = r.tree.Keep(std::string_view(reinterpret_cast<const char*>(s.value), s.length));
          tag = reinterpret_cast<const char*>(s.tag);
          anchor = reinterpret_cast<const char*>(s.anchor);
          n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          n.single_quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE;
          n.double_quoted = s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
          n.literal = s.style == YAML_LITERAL_SCALAR_STYLE;
          n.folded = s.style == YAML_FOLDED_SCALAR_STYLE;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          n.kind = YKind::kSequence;
          tag = reinterpret_cast<const char*>(e.data.sequence_start.tag);
          anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
          n.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
          break;
        case YAML_MAPPING_START_EVENT:
          n.kind = YKind::kMapping;
          tag = reinterpret_cast<const char*>(e.data.mapping_start.tag);
          anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
          n.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          break;
        case YAML_ALIAS_EVENT:
          n.kind = YKind::kAlias;
          n.value = r.tree.Keep(reinterpret_cast<const char*>(e.data.alias.anchor));
          // An alias must follow its anchor, as a YAML composer demands.
          if (anchors.count(n.value) == 0) {
            r.status = ReadResult::kFailed;
            r.message = base::Sprintf("yaml: line %d: unknown anchor '%s' referenced", n.line, n.value);
            return r;
          }
          break;
        default: return Fail(r);
      }
      if (anchor != nullptr) {
        n.anchor = r.tree.KeepName(anchor);
        if (n.anchor != nullptr) anchors.emplace(n.anchor);
      }
      if (tag != nullptr) {
        n.tagged = true;
        std::string t = ShortTag(tag);
        if (t == "!") t = n.kind == YKind::kMapping ? "!!map" : n.kind == YKind::kSequence ? "!!seq" : "!!str";
        n.tag = r.tree.Own(t);
      } else if (n.kind == YKind::kMapping) {
        n.tag = "!!map";
      } else if (n.kind == YKind::kSequence) {
        n.tag = "!!seq";
      } else if (n.kind == YKind::kScalar) {
        n.tag = n.plain ? ResolvePlain(n.value) : "!!str";
      }
      std::size_t idx = r.tree.nodes.size();
      bool collection = n.kind == YKind::kSequence || n.kind == YKind::kMapping;
      r.tree.nodes.push_back(std::move(n));
      if (open.empty()) {
        if (r.tree.root < 0) r.tree.root = static_cast<std::ptrdiff_t>(idx);
      } else {
        pending[open.size() - 1].push_back(static_cast<uint32_t>(idx));
      }
      if (collection) {
        open.push_back(idx);
        if (pending.size() < open.size()) pending.emplace_back();
        if (open.size() > kMaxNesting) {
          r.status = ReadResult::kTooDeep;
          return r;
        }
      }
    }
    if (!Next(ev) || ev.e.type != YAML_STREAM_END_EVENT) r.status = ReadResult::kMore;
    return r;
  }

 private:
  struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() {
      if (live) yaml_event_delete(&e);
    }
  };

  bool Next(Event& ev) {
    if (ev.live) {
      yaml_event_delete(&ev.e);
      ev.live = false;
    }
    if (!yaml_parser_parse(&p_, &ev.e)) return false;
    ev.live = true;
    return true;
  }

  // Whether a zero-width scalar sits right after the "-", ":" or "?" that
  // implies it (libyaml marks it there).
  bool ImpliedAfterIndicator(const yaml_event_t& e) {
    if (e.start_mark.column == 0) return false;
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
      }
    }
    if (e.start_mark.line >= line_starts_.size()) return false;
    std::string_view line = text_.substr(line_starts_[e.start_mark.line]);
    line = line.substr(0, line.find('\n'));
    if (e.start_mark.line == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    std::size_t at = ByteCol(line, e.start_mark.column);
    if (at == 0) return false;
    char c = line[at - 1];
    return c == '-' || c == ':' || c == '?';
  }

  ReadResult Fail(ReadResult& r) {
    r.status = ReadResult::kFailed;
    std::string problem = p_.problem != nullptr ? p_.problem : "unknown error";
    r.message = base::Sprintf("yaml: line %d: %s", p_.problem_mark.line + 1, problem);
    if (p_.error == YAML_MEMORY_ERROR) r.message = "yaml: out of memory";
    return std::move(r);
  }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;  // built when first needed
  yaml_parser_t p_{};
};

// The root of the text's single document (none for no document), or a refusal.
base::Result<YTree> YamlRoot(std::string_view text) {
  ReadResult r = Parser(text).Read();
  if (r.status == ReadResult::kFailed) {
    std::size_t at = r.message.find("line ");
    if (at != std::string::npos) {
      std::size_t i = at + 5, j = i;
      while (j < r.message.size() && std::isdigit(static_cast<unsigned char>(r.message[j]))) ++j;
      if (j > i) {
        return base::Errorf("line %s: the file is not valid YAML; fix it and run again", r.message.substr(i, j - i));
      }
    }
    return base::Errorf("the file is not valid YAML; fix it and run again");
  }
  if (r.status == ReadResult::kTooDeep) {
    return base::Errorf(
        "the file nests mappings and lists more than %d levels deep; tav does not edit it, edit it by hand",
        kMaxNesting);
  }
  if (r.status == ReadResult::kMore) {
    return base::Errorf("the file holds more than one YAML document (or is not valid YAML); tav does not edit it");
  }
  return std::move(r.tree);
}

bool IsEmptyValue(const YNode& n) { return n.kind == YKind::kScalar && n.tag == "!!null" && n.value.empty(); }
// An empty value with a tag or an anchor: whatever is written under it
// would take them.
bool IsDecoratedEmpty(const YNode& n) { return IsEmptyValue(n) && (n.tagged || n.anchor != nullptr); }

// ---- Writing scalars ----

std::string YamlScalar(std::string_view text) {
  bool plain = !text.empty();
  if (plain) {
    auto first = base::utf8::DecodeRune(text);
    std::string_view rest = text;
    char32_t last = 0;
    while (!rest.empty()) {
      auto d = base::utf8::DecodeRune(rest);
      if (d.rune == 0x85 || d.rune == 0x2028 || d.rune == 0x2029 || d.rune == 0xFEFF) plain = false;
      last = d.rune;
      rest.remove_prefix(d.size);
    }
    if (base::IsSpace(first.rune) || base::IsSpace(last)) plain = false;
  }
  if (plain) {
    ReadResult r = Parser(text).Read();
    plain = r.status == ReadResult::kOK && r.tree.nodes.size() == 1 && r.tree.root == 0 &&
            r.tree.nodes[0].kind == YKind::kScalar && r.tree.nodes[0].plain && !r.tree.nodes[0].tagged &&
            r.tree.nodes[0].tag == "!!str" && r.tree.nodes[0].value == text;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  std::string_view s = text;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    char32_t r = (d.rune == base::utf8::kRuneError && d.size == 1) ? base::utf8::kRuneError : d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += base::Sprintf("\\u%04X", static_cast<unsigned>(r));
    } else {
      base::utf8::AppendRune(out, r);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

// ---- The model ----
//
// What the mutations should make of the file: the tree read before the
// first mutation, with the nodes the mutations change copied and changed
// beside it. Only the mappings on the mutations' paths are copied, so the
// model costs little more than the tree it starts from.

struct YM {
  YKind kind = YKind::kScalar;
  std::string tag, value;
  std::vector<std::string> keys;
  std::vector<std::ptrdiff_t> vals;  // -1 for none
};

class YModel {
 public:
  explicit YModel(const YTree& base) : base_(base), root_(base.root), copied_(base.nodes.size(), false) {}

  // Nothing was made or changed: the model is the tree it starts from.
  bool Untouched() const { return made_.empty() && root_ == base_.root; }

  std::ptrdiff_t Root() const { return root_; }
  void SetRoot(std::ptrdiff_t r) { root_ = r; }

  std::ptrdiff_t Add(YM m) {
    made_.push_back(std::move(m));
    return static_cast<std::ptrdiff_t>(base_.nodes.size() + made_.size() - 1);
  }

  // A node to change: a node of the tree is copied on its first change.
  YM& Mut(std::ptrdiff_t i) {
    if (const YM* y = Made(i)) return const_cast<YM&>(*y);
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    YM y;
    y.kind = n.kind;
    y.tag = n.tag;
    y.value = Value(i);
    if (n.kind == YKind::kSequence) {
      for (std::size_t k : n.kids) y.vals.push_back(static_cast<std::ptrdiff_t>(k));
    } else if (n.kind == YKind::kMapping) {
      for (std::size_t k = 0; k + 1 < n.kids.size(); k += 2) {
        y.keys.emplace_back(base_.nodes[n.kids[k]].value);
        y.vals.push_back(static_cast<std::ptrdiff_t>(n.kids[k + 1]));
      }
    }
    copies_[static_cast<std::size_t>(i)] = Add(std::move(y));
    copied_[static_cast<std::size_t>(i)] = true;
    return made_.back();
  }

  // Reading, whether the node is the tree's or made by a mutation.
  YKind Kind(std::ptrdiff_t i) const {
    const YM* y = Made(i);
    return y ? y->kind : base_.nodes[static_cast<std::size_t>(i)].kind;
  }
  std::string_view Tag(std::ptrdiff_t i) const {
    const YM* y = Made(i);
    return y ? std::string_view(y->tag) : std::string_view(base_.nodes[static_cast<std::size_t>(i)].tag);
  }
  // A scalar's or alias's text; empty for a collection.
  std::string_view Value(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->value;
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kScalar || n.kind == YKind::kAlias ? std::string_view(n.value) : std::string_view();
  }
  std::size_t Size(std::ptrdiff_t i) const {
    if (const YM* y = Made(i)) return y->vals.size();
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return n.kind == YKind::kMapping ? n.kids.size() / 2 : n.kids.size();
  }
  // The k-th key of a mapping, and the k-th value (or element).
  std::string_view KeyAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->keys[k];
    return base_.nodes[base_.nodes[static_cast<std::size_t>(i)].kids[2 * k]].value;
  }
  std::ptrdiff_t ValAt(std::ptrdiff_t i, std::size_t k) const {
    if (const YM* y = Made(i)) return y->vals[k];
    const YNode& n = base_.nodes[static_cast<std::size_t>(i)];
    return static_cast<std::ptrdiff_t>(n.kind == YKind::kMapping ? n.kids[2 * k + 1] : n.kids[k]);
  }
  // The index of the first key equal to name, or -1.
  std::ptrdiff_t Find(std::ptrdiff_t i, std::string_view name) const {
    for (std::size_t k = 0; k < Size(i); ++k) {
      if (KeyAt(i, k) == name) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
  }
  // None, or an empty value.
  bool Empty(std::ptrdiff_t i) const {
    return i < 0 || (Kind(i) == YKind::kScalar && Tag(i) == "!!null" && Value(i).empty());
  }
  // Gone from the comparison: none, an empty value or a mapping with no keys.
  bool Gone(std::ptrdiff_t i) const { return Empty(i) || (Kind(i) == YKind::kMapping && Size(i) == 0); }

  // The tree's node i when no mutation made or copied it, else null.
  const YNode* Unchanged(std::ptrdiff_t i) const {
    if (i < 0 || Made(i) != nullptr) return nullptr;
    return &base_.nodes[static_cast<std::size_t>(i)];
  }
  const YTree& Tree() const { return base_; }

 private:
  const YM* Made(std::ptrdiff_t i) const {
    std::size_t n = base_.nodes.size();
    auto u = static_cast<std::size_t>(i);
    if (u >= n) return &made_[u - n];
    if (!copied_[u]) return nullptr;
    auto it = copies_.find(u);
    return it == copies_.end() ? nullptr : &made_[static_cast<std::size_t>(it->second) - n];
  }

  const YTree& base_;
  std::ptrdiff_t root_;
  std::deque<YM> made_;  // references stay valid while it grows
  std::unordered_map<std::size_t, std::ptrdiff_t> copies_;
  std::vector<bool> copied_;  // per node of the tree: whether copies_ holds it
};

// Whether the tree read back equals the model: the same kinds, tags and
// texts, the same keys in order and the same children in order; an empty
// value, an empty mapping and nothing at all count as the same.
bool Equal(const YModel& m, const YTree& t) {
  auto gone_node = [](const YNode& n) {
    return (n.kind == YKind::kScalar && n.tag == "!!null" && n.value.empty()) ||
           (n.kind == YKind::kMapping && n.kids.empty());
  };
  auto gone = [&](std::ptrdiff_t i) { return i < 0 || gone_node(t.nodes[static_cast<std::size_t>(i)]); };
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> stack{{m.Root(), t.root}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Most nodes are the tree's own: compared field by field.
    if (const YNode* b = m.Unchanged(x); b != nullptr && y >= 0) {
      bool gx = gone_node(*b), gy = gone(y);
      if (gx != gy) return false;
      if (gx) continue;
      const YNode& q = t.nodes[static_cast<std::size_t>(y)];
      if (b->kind != q.kind || b->tag != q.tag || b->kids.size() != q.kids.size()) return false;
      if ((q.kind == YKind::kScalar || q.kind == YKind::kAlias) && b->value != q.value) return false;
      for (std::size_t k = 0; k < q.kids.size(); ++k) {
        if (q.kind == YKind::kMapping && k % 2 == 0) {
          if (m.Tree().nodes[b->kids[k]].value != t.nodes[q.kids[k]].value) return false;
          continue;
        }
        if (q.kind == YKind::kMapping || q.kind == YKind::kSequence) {
          stack.emplace_back(static_cast<std::ptrdiff_t>(b->kids[k]), static_cast<std::ptrdiff_t>(q.kids[k]));
        }
      }
      continue;
    }
    bool gx = m.Gone(x), gy = gone(y);
    if (gx != gy) return false;
    if (gx) continue;
    const YNode& q = t.nodes[static_cast<std::size_t>(y)];
    std::string_view qvalue =
        q.kind == YKind::kScalar || q.kind == YKind::kAlias ? std::string_view(q.value) : std::string_view();
    if (m.Kind(x) != q.kind || m.Tag(x) != q.tag || m.Value(x) != qvalue) return false;
    std::size_t n = m.Size(x);
    if (n != (q.kind == YKind::kMapping ? q.kids.size() / 2 : q.kids.size())) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (q.kind == YKind::kMapping) {
        if (m.KeyAt(x, k) != t.nodes[q.kids[2 * k]].value) return false;
        stack.emplace_back(m.ValAt(x, k), static_cast<std::ptrdiff_t>(q.kids[2 * k + 1]));
      } else if (q.kind == YKind::kSequence) {
        stack.emplace_back(m.ValAt(x, k), static_cast<std::ptrdiff_t>(q.kids[k]));
      }
    }
  }
  return true;
}

YM Str(const std::string& v) {
  YM y;
  y.kind = YKind::kScalar;
  y.tag = "!!str";
  y.value = v;
  return y;
}
YM EmptyMap() {
  YM y;
  y.kind = YKind::kMapping;
  y.tag = "!!map";
  return y;
}

void ModelLeaf(YModel& m, std::ptrdiff_t map, std::ptrdiff_t idx, const std::string& name, Op op,
               const std::string& value) {
  switch (op) {
    case Op::kSet: {
      if (idx >= 0) {
        std::ptrdiff_t v = m.ValAt(map, static_cast<std::size_t>(idx));
        if (v >= 0 && m.Kind(v) == YKind::kScalar && !m.Empty(v) && m.Value(v) == value) return;
        std::ptrdiff_t s = m.Add(Str(value));
        m.Mut(map).vals[static_cast<std::size_t>(idx)] = s;
      } else {
        std::ptrdiff_t s = m.Add(Str(value));
        YM& y = m.Mut(map);
        y.keys.push_back(name);
        y.vals.push_back(s);
      }
      return;
    }
    case Op::kEnsure: {
      if (idx >= 0) return;
      YM e;
      e.kind = YKind::kScalar;
      e.tag = "!!null";
      std::ptrdiff_t s = m.Add(e);
      YM& y = m.Mut(map);
      y.keys.push_back(name);
      y.vals.push_back(s);
      return;
    }
    case Op::kRemove: {
      if (idx < 0) return;
      YM& y = m.Mut(map);
      y.keys.erase(y.keys.begin() + idx);
      y.vals.erase(y.vals.begin() + idx);
      return;
    }
    case Op::kAppend: {
      YM seq;
      seq.kind = YKind::kSequence;
      seq.tag = "!!seq";
      if (idx < 0) {
        std::ptrdiff_t s = m.Add(seq);
        YM& y = m.Mut(map);
        y.keys.push_back(name);
        y.vals.push_back(s);
        idx = static_cast<std::ptrdiff_t>(y.vals.size() - 1);
      }
      std::ptrdiff_t v = m.ValAt(map, static_cast<std::size_t>(idx));
      if (m.Empty(v)) {
        v = m.Add(seq);
        m.Mut(map).vals[static_cast<std::size_t>(idx)] = v;
      }
      for (std::size_t k = 0; k < m.Size(v); ++k) {
        std::ptrdiff_t e = m.ValAt(v, k);
        if (e >= 0 && m.Kind(e) == YKind::kScalar && m.Value(e) == value) return;
      }
      std::ptrdiff_t s = m.Add(Str(value));
      m.Mut(v).vals.push_back(s);
      return;
    }
    default: return;
  }
}

void ModelApply(YModel& m, Op op, const Path& path, const std::string& value) {
  if (m.Empty(m.Root())) {
    if (op == Op::kRemove) return;
    m.SetRoot(m.Add(EmptyMap()));
  }
  std::ptrdiff_t cur = m.Root();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (m.Kind(cur) != YKind::kMapping) return;
    std::ptrdiff_t idx = m.Find(cur, path[i].Name);
    if (idx < 0) {
      if (op == Op::kRemove) return;
      std::ptrdiff_t n = m.Add(EmptyMap());
      YM& y = m.Mut(cur);
      y.keys.push_back(path[i].Name);
      y.vals.push_back(n);
      cur = n;
      continue;
    }
    std::ptrdiff_t v = m.ValAt(cur, static_cast<std::size_t>(idx));
    if (m.Empty(v)) {
      if (op == Op::kRemove) return;
      v = m.Add(EmptyMap());
      m.Mut(cur).vals[static_cast<std::size_t>(idx)] = v;
    }
    cur = v;
  }
  if (m.Kind(cur) != YKind::kMapping) return;
  ModelLeaf(m, cur, m.Find(cur, path.back().Name), path.back().Name, op, value);
}

// ---- Editing ----

const char kCannotEditValue[] =
    "cannot edit this value in place (multi-line, block, anchored or tagged); edit it by hand";

// The byte offset after the first n characters of s.
std::size_t ByteCol(std::string_view s, std::size_t n) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < n && off < s.size(); ++i) off += base::utf8::DecodeRune(s.substr(off)).size;
  return std::min(off, s.size());
}

std::size_t MaxLine(const YTree& t, std::size_t node) {
  std::size_t best = 0;
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    best = std::max<std::size_t>({best, t.nodes[i].line, t.nodes[i].last_line});
    for (std::size_t k : t.nodes[i].kids) stack.push_back(k);
  }
  return best;
}

std::size_t IndentUnit(const YTree& t) {
  if (t.root < 0 || t.nodes[static_cast<std::size_t>(t.root)].kind != YKind::kMapping) return 2;
  std::vector<std::size_t> stack{static_cast<std::size_t>(t.root)};
  while (!stack.empty()) {
    const YNode& m = t.nodes[stack.back()];
    stack.pop_back();
    if (m.kind != YKind::kMapping) continue;
    std::optional<std::size_t> unit;
    for (std::size_t k = 0; k + 1 < m.kids.size(); k += 2) {
      const YNode& key = t.nodes[m.kids[k]];
      const YNode& val = t.nodes[m.kids[k + 1]];
      if (val.kind == YKind::kMapping && !val.flow && !val.kids.empty()) {
        const YNode& first = t.nodes[val.kids[0]];
        if (first.column > key.column) {
          unit = first.column - key.column;
          break;
        }
      }
    }
    if (unit) {
      if (*unit != 2) return *unit;
      continue;
    }
    for (std::size_t k = m.kids.size(); k >= 2; k -= 2) stack.push_back(m.kids[k - 1]);
  }
  return 2;
}

// Whether the node that starts at line and column (both from 1) is a key
// written after an explicit "?" indicator, from libyaml's tokens. The scan
// stops at the node.
bool ExplicitKeyAt(std::string_view text, std::size_t line, std::size_t column) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  const std::pair<std::size_t, std::size_t> at{line, column};
  bool after_explicit = false;
  bool found = false;
  while (true) {
    yaml_token_t tok;
    if (!yaml_parser_scan(&p, &tok)) break;
    yaml_token_type_t type = tok.type;
    yaml_mark_t start = tok.start_mark, end = tok.end_mark;
    yaml_token_delete(&tok);
    if (type == YAML_STREAM_END_TOKEN) break;
    const std::pair<std::size_t, std::size_t> pos{start.line + 1, start.column + 1};
    if (pos > at) break;
    if (type == YAML_KEY_TOKEN) {
      after_explicit = end.index > start.index;  // "?" has a width; an implied key has none
      continue;
    }
    if (!after_explicit) continue;
    switch (type) {
      case YAML_SCALAR_TOKEN:
      case YAML_ALIAS_TOKEN:
      case YAML_ANCHOR_TOKEN:
      case YAML_TAG_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
        if (pos == at) found = true;
        after_explicit = false;
        break;
      default: after_explicit = false;
    }
    if (found) break;
  }
  yaml_parser_delete(&p);
  return found;
}

class Editor {
 public:
  Editor(std::string& src, const YTree& t) : src_(src), t_(t), lines_(SplitLines(src)) {}

  // Whether the text was changed: the tree no longer describes it.
  bool Changed() const { return changed_; }

  std::size_t Offset(std::size_t n) const {
    std::size_t off = 0;
    for (std::size_t i = 0; i < n && i < lines_.size(); ++i) off += lines_[i].size();
    return off;
  }
  std::string_view Content(std::size_t n) const {
    return n < lines_.size() ? IniContent(lines_[n]) : std::string_view();
  }

  // The byte position in line n's content where the character column col
  // (from 0) begins; a byte-order mark at the start of the file is not a
  // character of the line.
  std::size_t ColByte(std::size_t n, std::size_t col) const {
    std::string_view c = Content(n);
    std::size_t skip = (n == 0 && c.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
    return skip + ByteCol(c.substr(skip), col);
  }

  base::Error CheckStartsLine(const YNode& n) const {
    std::string_view c = Content(n.line - 1);
    std::size_t skip = (n.line == 1 && c.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
    std::string_view before = c.substr(skip, ColByte(n.line - 1, n.column - 1) - skip);
    if (!internal::TrimBlanks(before).empty()) return base::Errorf("cannot edit this entry in place; edit it by hand");
    // A key written after an explicit "?" indicator: its line is not the
    // start of its entry.
    if (ExplicitKey(n)) return base::Errorf("cannot edit this entry in place; edit it by hand");
    return {};
  }

  // Whether n is a key written after an explicit "?": the lines after it
  // still belong to the key (or to a ":" line of its own), so nothing can
  // be written under it.
  bool ExplicitKey(const YNode& n) const { return ExplicitKeyAt(src_, n.line, n.column); }

  std::size_t BlockEnd(std::size_t n, std::size_t k) const {
    std::size_t end = n;
    for (std::size_t i = n + 1; i < lines_.size(); ++i) {
      std::string_view c = Content(i);
      if (internal::TrimBlanks(c).empty()) continue;
      if (TextIndent(c).size() > k) {
        end = i;
        continue;
      }
      break;
    }
    return end;
  }

  // n, or the line after the run of blank lines that starts at n when one
  // of them holds a tab. libyaml accepts such a line only as the tail of
  // the plain scalar before it (and only when the tab is not in that
  // scalar's indentation); new lines go after it, so it keeps that scalar.
  std::size_t PastTabbedBlanks(std::size_t n) const {
    std::size_t i = n;
    bool tab = false;
    for (; i < lines_.size() && internal::TrimBlanks(Content(i)).empty(); ++i) {
      if (Content(i).find('\t') != std::string_view::npos) tab = true;
    }
    return tab ? i : n;
  }

  base::Error InsertLines(std::size_t n, const std::vector<std::string>& lines) {
    n = PastTabbedBlanks(n);
    // Ending the last line of a file would add a line break to a block
    // scalar that ends it without one.
    if (Offset(n) == src_.size() && !src_.empty() && src_.back() != '\n') {
      for (std::size_t i = 0; i < t_.nodes.size(); ++i) {
        const YNode& node = t_.nodes[i];
        if ((node.literal || node.folded) && std::max(node.line, node.last_line) >= lines_.size()) {
          return base::Errorf(kCannotEditValue);
        }
      }
    }
    Replace(TextInsertLines(src_, Offset(n), lines));
    return {};
  }

  struct Span {
    std::size_t start, end;
  };

  base::Result<Span> ScalarSpan(const YNode& n) const {
    if (n.anchor != nullptr || n.tagged || n.literal || n.folded || n.kind != YKind::kScalar) {
      return base::Errorf(kCannotEditValue);
    }
    std::size_t line = n.line - 1;
    std::string_view content = Content(line);
    std::size_t col = ColByte(line, n.column - 1);
    std::string_view rest = content.substr(col);
    std::size_t len = 0;
    if (n.double_quoted) {
      std::size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        if (rest[i] == '\\') {
          i += 2;
          continue;
        }
        if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return base::Errorf(kCannotEditValue);
      len = i;
    } else if (n.single_quoted) {
      std::size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        if (rest[i] == '\'') {
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return base::Errorf(kCannotEditValue);
      len = i;
    } else {
      std::size_t cut = rest.size();
      for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        if ((rest[i] == ' ' || rest[i] == '\t') && rest[i + 1] == '#') {
          cut = i;
          break;
        }
      }
      for (std::size_t i = 0; i < cut; ++i) {
        if (rest[i] == ':' && (i + 1 == rest.size() || rest[i + 1] == ' ' || rest[i + 1] == '\t')) {
          cut = i;
          break;
        }
      }
      len = internal::TrimRightBlanks(rest.substr(0, cut)).size();
    }
    if (len == 0) return base::Errorf(kCannotEditValue);
    ReadResult back = Parser(rest.substr(0, len)).Read();
    if (back.status != ReadResult::kOK || back.tree.nodes.size() != 1 || back.tree.root != 0 ||
        back.tree.nodes[0].kind != YKind::kScalar || back.tree.nodes[0].value != n.value) {
      return base::Errorf(kCannotEditValue);
    }
    std::size_t start = Offset(line) + col;
    return Span{start, start + len};
  }

  base::Error SetEmpty(const YNode& key, const std::string& value) {
    auto span = ScalarSpan(key);
    if (!span.ok()) return span.error();
    std::size_t i = span->end;
    while (i < src_.size() && src_[i] == ' ') ++i;
    if (i >= src_.size() || src_[i] != ':') return base::Errorf("cannot set this value in place; edit it by hand");
    Replace(TextSplice(src_, i + 1, i + 1, " " + YamlScalar(value)));
    return {};
  }

  base::Error ApplyLeaf(Op op, const YNode& key, const YNode& val, std::size_t val_idx, std::size_t unit,
                        const std::string& value) {
    if (val.kind == YKind::kAlias) return base::Errorf("the value is an alias; edit it by hand");
    switch (op) {
      case Op::kSet: {
        if (IsDecoratedEmpty(val)) return base::Errorf(kCannotEditValue);
        if (IsEmptyValue(val)) return SetEmpty(key, value);
        if (val.kind == YKind::kScalar) {
          if (val.tag != "!!str") {
            return base::Errorf(
                "the key holds a value that is not a string (a number, a boolean, ...); change it by hand");
          }
          if (val.value == value) return {};
          auto span = ScalarSpan(val);
          if (!span.ok()) return span.error();
          Replace(TextSplice(src_, span->start, span->end, YamlScalar(value)));
          return {};
        }
        return base::Errorf("the key holds a mapping or a list, not a value; change it by hand");
      }
      case Op::kEnsure: return {};
      case Op::kRemove: {
        if (base::Error err = CheckStartsLine(key)) return err;
        std::size_t e = BlockEnd(std::max<std::size_t>(key.line, MaxLine(t_, val_idx)) - 1, key.column - 1);
        // Blank lines with a tab right after the entry go with it: without
        // the entry's value before them the reader would refuse the tab.
        std::size_t end = PastTabbedBlanks(e + 1);
        Replace(TextSplice(src_, Offset(key.line - 1), Offset(end), ""));
        return {};
      }
      case Op::kAppend: {
        if (IsDecoratedEmpty(val)) return base::Errorf(kCannotEditValue);
        if (IsEmptyValue(val)) {
          if (ExplicitKey(key)) return base::Errorf("cannot edit this entry in place; edit it by hand");
          return InsertLines(key.line, {std::string(unit + key.column - 1, ' ') + "- " + YamlScalar(value)});
        }
        if (val.kind != YKind::kSequence) {
          return base::Errorf("the key holds a value or a mapping, not a list; change it by hand");
        }
        if (val.flow) {
          return base::Errorf("the list is a flow list ([...]), which tav does not edit; write it as a block list");
        }
        for (std::size_t k : val.kids) {
          if (t_.nodes[k].kind != YKind::kScalar) {
            return base::Errorf("the list holds mappings or lists, not values; edit it by hand");
          }
        }
        for (std::size_t k : val.kids) {
          if (t_.nodes[k].value == value) return {};
        }
        if (val.kids.empty()) return base::Errorf("cannot add to this list in place; edit it by hand");
        const YNode& last = t_.nodes[val.kids.back()];
        std::string_view content = Content(last.line - 1);
        std::size_t c = ColByte(last.line - 1, last.column - 1);
        std::string_view p = content.substr(0, c);
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
        if (p.empty() || p.back() != '-' || internal::TrimBlanks(p) != "-") {
          return base::Errorf("cannot add to this list in place; edit it by hand");
        }
        std::size_t at = BlockEnd(MaxLine(t_, val.kids.back()) - 1, p.size() - 1) + 1;
        std::string prefix(content.substr(0, c));
        // An empty last item may sit right after its dash; keep a gap.
        if (prefix.back() == '-') prefix += ' ';
        return InsertLines(at, {prefix + YamlScalar(value)});
      }
      default: return base::Errorf("unknown operation");
    }
  }

  std::size_t LineCount() const { return lines_.size(); }

 private:
  std::string& src_;
  const YTree& t_;
  std::vector<std::string_view> lines_;
  bool changed_ = false;

  void Replace(std::string text) {
    src_ = std::move(text);
    changed_ = true;
  }
};

std::vector<std::string> NewEntry(const Path& names, std::size_t from, std::size_t indent, std::size_t unit, Op op,
                                  const std::string& value) {
  std::vector<std::string> out;
  for (std::size_t j = 0; from + j < names.size(); ++j) {
    std::string prefix(indent + unit * j, ' ');
    std::string line = prefix + YamlScalar(names[from + j].Name) + ":";
    bool last = from + j + 1 == names.size();
    if (last && op == Op::kSet) line += " " + YamlScalar(value);
    out.push_back(line);
    if (last && op == Op::kAppend) out.push_back(prefix + std::string(unit, ' ') + "- " + YamlScalar(value));
  }
  return out;
}

// The first anchor defined in the entry of key and value that an alias
// outside the entry refers to; "" when there is none.
std::string AnchorUsedElsewhere(const YTree& t, std::size_t key, std::size_t value) {
  std::vector<bool> inside(t.nodes.size(), false);
  std::vector<std::size_t> stack{key, value};
  std::set<std::string_view> defined;
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    inside[i] = true;
    if (t.nodes[i].anchor != nullptr) defined.emplace(t.nodes[i].anchor);
    for (std::size_t k : t.nodes[i].kids) stack.push_back(k);
  }
  if (defined.empty()) return "";
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (!inside[i] && t.nodes[i].kind == YKind::kAlias && defined.count(t.nodes[i].value) != 0) {
      return std::string(t.nodes[i].value);
    }
  }
  return "";
}

struct YAMLDoc : TextDocument {
  // The reader's tree of src, kept from the last reading until src changes.
  std::shared_ptr<const YTree> tree;

  base::Error Read() {
    if (tree) return {};
    auto t = YamlRoot(src);
    if (!t.ok()) return t.error();
    tree = std::make_shared<const YTree>(std::move(*t));
    return {};
  }
};

// One mutation, with the editor it made.
base::Error Edit(YAMLDoc& doc, const Mutation& m, std::optional<Editor>& editor) {
  for (const Step& s : m.Path) {
    if (s.HasMatch()) return base::Errorf("YAML paths do not support [key=value] matches");
    if (s.Name.find_first_of("\r\n") != std::string::npos) return base::Errorf("a key name contains a line break");
  }
  if (base::Error err = CheckSingleLine(m.Value)) return err;
  // A YAML file is UTF-8; other bytes could not be written as they are.
  for (const Step& s : m.Path) {
    if (!base::utf8::Valid(s.Name)) return base::Errorf("the path is not valid UTF-8");
  }
  if (!base::utf8::Valid(m.Value)) return base::Errorf("the value is not valid UTF-8");
  if (base::Error err = doc.Read()) return err;
  const YTree& t = *doc.tree;
  std::size_t unit = IndentUnit(t);
  Editor& ed = editor.emplace(doc.src, t);
  std::ptrdiff_t cur = t.root;
  const YNode* remembered = nullptr;
  std::size_t i = 0;
  for (; i < m.Path.size(); ++i) {
    if (cur < 0 || IsEmptyValue(t.nodes[static_cast<std::size_t>(cur)])) break;
    const YNode& n = t.nodes[static_cast<std::size_t>(cur)];
    if (n.kind == YKind::kAlias) return base::Errorf("a parent of the path is an alias; edit it by hand");
    if (n.kind != YKind::kMapping) {
      if (m.Op == Op::kRemove) return {};
      return base::Errorf("a parent of the path holds a value or a list, not a mapping; fix the entry by hand");
    }
    if (n.flow) {
      return base::Errorf(
          "a parent of the path is a flow mapping ({...}), which tav does not edit; write it as a block mapping");
    }
    std::ptrdiff_t found = -1;
    for (std::size_t k = 0; k + 1 < n.kids.size(); k += 2) {
      const YNode& key = t.nodes[n.kids[k]];
      if (key.kind != YKind::kScalar || key.value != m.Path[i].Name) continue;
      if (found >= 0) return base::Errorf("the key appears twice in its mapping; fix the file by hand");
      found = static_cast<std::ptrdiff_t>(k);
    }
    if (found >= 0) {
      const YNode& key = t.nodes[n.kids[static_cast<std::size_t>(found)]];
      std::size_t val_idx = n.kids[static_cast<std::size_t>(found) + 1];
      if (i + 1 == m.Path.size()) {
        // Without entries a tagged mapping leaves its tag on an empty
        // value, which then reads as a text or whatever the tag says.
        if (m.Op == Op::kRemove && n.tagged && n.kids.size() == 2) {
          return base::Errorf(
              "this is the last entry of a mapping with a tag (such as !!map), which would stay behind on an empty "
              "value; remove the tag or the whole mapping by hand");
        }
        if (m.Op == Op::kRemove) {
          std::string used = AnchorUsedElsewhere(t, n.kids[static_cast<std::size_t>(found)], val_idx);
          if (!used.empty()) {
            return base::Errorf(
                "the entry defines the anchor &%s, which *%s elsewhere in the file uses; edit it by hand", used, used);
          }
        }
        return ed.ApplyLeaf(m.Op, key, t.nodes[val_idx], val_idx, unit, m.Value);
      }
      cur = static_cast<std::ptrdiff_t>(val_idx);
      remembered = &key;
      continue;
    }
    if (m.Op == Op::kRemove) return {};
    if (n.kids.empty()) return base::Errorf("cannot edit this entry in place; edit it by hand");
    const YNode& first = t.nodes[n.kids[0]];
    if (base::Error err = ed.CheckStartsLine(first)) return err;
    // The mapping must begin with its first key (no explicit "?" key before it).
    if (first.line != n.line || first.column != n.column) {
      return base::Errorf("cannot edit this entry in place; edit it by hand");
    }
    std::size_t last = n.line;
    for (std::size_t k : n.kids) last = std::max(last, MaxLine(t, k));
    std::size_t e = ed.BlockEnd(last - 1, first.column - 1);
    return ed.InsertLines(e + 1, NewEntry(m.Path, i, first.column - 1, unit, m.Op, m.Value));
  }
  // The walk stopped at a missing document or an empty value.
  if (m.Op == Op::kRemove) return {};
  if (cur >= 0 && IsDecoratedEmpty(t.nodes[static_cast<std::size_t>(cur)])) return base::Errorf(kCannotEditValue);
  if (remembered != nullptr) {
    if (ed.ExplicitKey(*remembered)) return base::Errorf("cannot edit this entry in place; edit it by hand");
    return ed.InsertLines(remembered->line, NewEntry(m.Path, i, unit + remembered->column - 1, unit, m.Op, m.Value));
  }
  return ed.InsertLines(ed.LineCount(), NewEntry(m.Path, i, 0, unit, m.Op, m.Value));
}

// One mutation; the tree is dropped when it changed the text.
base::Error ApplyOne(YAMLDoc& doc, const Mutation& m) {
  std::optional<Editor> editor;
  base::Error err = Edit(doc, m, editor);
  bool changed = editor && editor->Changed();
  editor.reset();
  if (changed) doc.tree.reset();
  return err;
}

// The model check runs once per change: the text before the first mutation
// and after the last are read; the tree of a reading is kept for the
// mutations until one changes the text.
class YAMLEdit : public TextEdit {
 public:
  // The tree read first is kept for the model; the document reads its text
  // again after the mutations.
  explicit YAMLEdit(YAMLDoc& doc) : doc_(doc), first_(doc.tree), model_(*first_) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = ApplyOne(doc_, m)) return err;
    ModelApply(model_, m.Op, m.Path, m.Value);
    return {};
  }
  base::Error Finish() override {
    if (doc_.Read()) return ErrUnreadableEdit("YAML");
    // The text and the model are both as they were read: they agree.
    if (doc_.tree == first_ && model_.Untouched()) return {};
    if (!Equal(model_, *doc_.tree)) return ErrStrayChange();
    return {};
  }

 private:
  YAMLDoc& doc_;
  std::shared_ptr<const YTree> first_;
  YModel model_;
};

class YAMLDriver : public TextDriver<YAMLDoc> {
 public:
  YAMLDriver() : TextDriver("a YAML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    if (base::Error err = CheckBreaks(bytes)) return err;
    auto tree = YamlRoot(bytes);
    if (!tree.ok()) return tree.error();
    auto doc = std::make_shared<YAMLDoc>();
    doc->src = std::string(bytes);
    doc->tree = std::make_shared<const YTree>(std::move(*tree));
    return std::shared_ptr<Document>(doc);
  }
  // The tree Apply left was read from this very text to verify the edit.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<YAMLDoc*>(doc.get());
    if (d == nullptr || !d->tree || d->src != bytes) return Driver::ParseSerialized(std::move(doc), bytes);
    if (base::Error err = CheckBreaks(bytes)) return err;
    return doc;
  }
  static base::Error CheckBreaks(std::string_view bytes) {
    bool lone_cr = false;
    for (std::size_t i = bytes.find('\r'); i != std::string_view::npos; i = bytes.find('\r', i + 1)) {
      if (i + 1 == bytes.size() || bytes[i + 1] != '\n') {
        lone_cr = true;
        break;
      }
    }
    if (lone_cr || bytes.find("\xC2\x85") != std::string_view::npos ||
        bytes.find("\xE2\x80\xA8") != std::string_view::npos || bytes.find("\xE2\x80\xA9") != std::string_view::npos) {
      return base::Errorf("the file uses unusual line breaks (a lone CR, NEL, LS or PS); tav does not edit it");
    }
    return {};
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(YAMLDoc& doc) const override {
    if (base::Error err = doc.Read()) return err;
    return std::unique_ptr<TextEdit>(std::make_unique<YAMLEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewYAMLDriver() { return std::make_shared<YAMLDriver>(); }

}  // namespace tav::mergefile
