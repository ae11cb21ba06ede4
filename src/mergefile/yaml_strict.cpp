// The strict reader of the "yaml" driver: the plain files clients keep
// (block mappings and lists, plain, quoted, literal and folded scalars,
// flow lists and mappings, anchors and tags on values and keys, in flow
// collections and on lines of their own too, aliases, scalar keys after an
// explicit "?", scalars over lines where they may go on, comments, blank
// lines, tabs where libyaml skips them, "%YAML", "%TAG", "---" and "...")
// read in one pass into the very tree libyaml's events give
// (yaml_read.cpp). Whatever it is not sure of (verbatim tags, anchors and
// tags on keys of flow mappings, block scalars or collections as keys,
// other directives, tabs in indentation or after a "-" or "?", odd
// indentation, unusual characters, deep nesting, a second document ...)
// makes it give up, and libyaml reads the text as before, so an invalid
// file always gets libyaml's verdict.
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {

namespace {

// Deeper nesting goes to libyaml, which refuses what passes kMaxNesting.
constexpr std::size_t kMaxDepth = 128;
// libyaml looks for the ":" of a key within 1024 characters of its start.
constexpr std::size_t kMaxKeyBytes = 1000;

constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;

// Whether a byte of the word is below n (n at most 128), for a word of
// ASCII bytes.
constexpr uint64_t HasLess(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }

// The high bit of each byte of w that is zero.
constexpr uint64_t ZeroBytes(uint64_t w) { return ~(((w & ~kHighs) + ~kHighs) | w) & kHighs; }

// Whether every character is one libyaml reads as an ordinary character or
// as a tab, LF or CRLF: no other control character, no byte that is not
// UTF-8, and none of NEL, LS, PS or a byte-order mark, which it reads as
// line breaks or skips. lines counts the line feeds.
bool CleanText(std::string_view text, std::size_t& lines) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // Eight printable ASCII characters, tabs or line feeds.
      if ((w & kHighs) == 0 && HasLess(w ^ (kOnes * 0x7F), 1) == 0) {
        uint64_t feeds = ZeroBytes(w ^ (kOnes * '\n')), tabs = ZeroBytes(w ^ (kOnes * '\t'));
        if (HasLess(w | ((feeds | tabs) >> 2), 0x20) == 0) {
          lines += static_cast<std::size_t>(((feeds >> 7) * kOnes) >> 56);
          i += 8;
          continue;
        }
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || c == '\t') {
        ++i;
      } else if (c == '\n') {
        ++lines;
        ++i;
      } else if (c == '\r' && i + 1 < n && s[i + 1] == '\n') {
        ++lines;
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len]) return false;
    bool ok = (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
              (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return false;
    i += len;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The characters that cannot start a plain scalar (but "-", "?" and ":"
// followed by a character do).
constexpr auto kIndicator = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("-?:,[]{}#&*!|>'\"%@`")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The characters a plain scalar's scan stops at to look further.
constexpr auto kPlainStop = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(" \t:")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// A character a plain scalar in a flow collection may start with; others
// make the reader give up.
bool FlowPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80 || std::strchr("_./~+=$^()-", c) != nullptr;
}

// The characters a plain scalar in a flow collection holds after its first:
// any but blanks, ":" (looked at on its own) and the indicators of flow
// collections; the text has no control characters.
constexpr auto kFlowInner = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = c != 0x7F;
  for (char c : std::string_view(",[]{}:")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

// Whether a plain scalar in a flow collection goes on with a word that
// starts with c, after blanks or a line break ("#" starts a comment there).
bool FlowWordStart(char c) { return kFlowInner[static_cast<unsigned char>(c)] && c != '#'; }

}  // namespace

class StrictReader {
 public:
  // lines: the tree's lines are listed as the text is read, rather than
  // when first asked for.
  StrictReader(std::string_view text, YTree& t, bool lines) : text_(text), t_(t), lines_(lines) {}

  // false: the text is not of the forms the reader knows.
  bool Read() {
    std::size_t lines = 1;
    if (text_.size() >= UINT32_MAX || !CleanText(text_, lines)) return false;
    t_.text_ = text_;
    t_.line_count_ = lines;
    std::vector<uint32_t>& starts = t_.line_starts_;
    if (lines_) starts.reserve(lines);
    std::size_t ls = 0;
    while (true) {
      if (lines_) starts.push_back(static_cast<uint32_t>(ls));
      ++line_;
      const void* nl = ls < text_.size() ? std::memchr(text_.data() + ls, '\n', text_.size() - ls) : nullptr;
      std::size_t next =
          nl == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
      std::size_t le = next > ls && text_[next - 1] == '\r' ? next - 1 : next;
      std::size_t after = nl == nullptr ? next : next + 1;
      if (plain_.open && !PlainMayGoOn(ls, le)) EndPlain();
      bool ok = block_.open      ? BlockLine(ls, le, after)
                : plain_.open    ? PlainLine(ls, le, after)
                : quote_.open    ? QuoteLine(ls, le, after)
                : !flow_.empty() ? FlowLine(ls, le, after)
                                 : Line(ls, le, after);
      if (!ok) return false;
      if (nl == nullptr) break;
      ls = next + 1;
    }
    if (quote_.open || !flow_.empty()) return false;  // the text ends inside a scalar or a flow collection
    if (block_.open) EndBlock();
    if (plain_.open) EndPlain();
    // A "?" key without a value at the end of a text that ends in "-", ":"
    // or "?" (in a comment): libyaml may mark the value there, after what
    // reads as the indicator of a value.
    if (explicit_.open && !text_.empty() && std::string_view("-:?").find(text_.back()) != std::string_view::npos) {
      return false;
    }
    EndDocument(text_.size());
    // "---" or a directive and nothing after it: an empty document, or none
    // where one must follow, left to libyaml.
    if ((started_ || directive_) && t_.root < 0) return false;
    // An anchor or a tag given to nothing: an empty root, left to libyaml.
    if (full_ || props_.set) return false;
    t_.strict_ = true;
    return true;
  }

 private:
  struct Frame {
    uint32_t indent, node;
    bool seq, indentless;
  };
  // A scalar's token, [start, end) with its quotes; its value is the text
  // inside them, or value_ when it has escapes.
  struct Token {
    std::size_t start = 0, end = 0;
    bool single = false, dbl = false, escaped = false;
    bool open = false;  // a quoted scalar that goes on past its line
  };
  struct Plain;  // a plain scalar that may go on over lines (below)

  // A line that ends at le, before its line break, and whose next line
  // starts at after (the text's end when there is none).
  bool Line(std::size_t ls, std::size_t le, std::size_t after) {
    line_after_ = after;
    std::size_t p = ls;
    while (p < le && text_[p] == ' ') ++p;
    if (p == le) return true;  // a blank line
    char c = text_[p];
    if (c == '\t') return false;
    if (c == '#') return true;  // a comment line
    if (p == ls) {
      if (c == '%') {
        // Before "---": the YAML directive a reader of YAML 1.1 or 1.2
        // takes, once, and TAG directives of named handles; any other is
        // left to libyaml.
        std::string_view d = text_.substr(ls, le - ls);
        if (started_ || ended_ || t_.nodes.size() != 0 || props_.set) return false;
        directive_ = true;
        if (d.starts_with("%TAG ")) return TagDirective(ls + 5, le);
        if (version_ || (!d.starts_with("%YAML 1.1") && !d.starts_with("%YAML 1.2"))) return false;
        version_ = true;
        return EndsLine(ls + 9, le, false);
      }
      if (Marker(ls, le, '-')) {
        if (started_ || ended_ || t_.nodes.size() != 0 || props_.set) return false;
        started_ = true;
        return EndsLine(ls + 3, le, true);
      }
      if (Marker(ls, le, '.')) {
        if (t_.root < 0 || ended_) return false;
        EndDocument(ls);
        ended_ = true;
        return EndsLine(ls + 3, le, true);
      }
    }
    if (ended_ || (directive_ && !started_)) return false;
    return Content(ls, p, le);
  }

  bool Marker(std::size_t ls, std::size_t le, char c) const {
    return le - ls >= 3 && text_[ls] == c && text_[ls + 1] == c && text_[ls + 2] == c &&
           (le - ls == 3 || IsBlank(text_[ls + 3]));
  }

  // Whether only blanks (spaces, and tabs where tabs is set) and perhaps a
  // comment follow p on the line.
  bool EndsLine(std::size_t p, std::size_t le, bool tabs) const {
    std::size_t q = p;
    while (q < le && (text_[q] == ' ' || (tabs && text_[q] == '\t'))) ++q;
    return q == le || (text_[q] == '#' && q > p);
  }

  bool IsEntry(std::size_t p, std::size_t le) const { return IsIndicator(p, le, '-'); }

  // Whether the indicator c is at p: followed by a blank or the line's end.
  bool IsIndicator(std::size_t p, std::size_t le, char c) const {
    return text_[p] == c && (p + 1 == le || IsBlank(text_[p + 1]));
  }

  // A line with content at p.
  bool Content(std::size_t ls, std::size_t p, std::size_t le) {
    auto col = static_cast<uint32_t>(p - ls);
    if (explicit_.open) {
      // After a "?" key: a ":" at the indentation of its mapping starts
      // its value; a line no deeper leaves it without one. A deeper line
      // would go on with the key.
      const Frame& f = frames_.back();
      if (col > f.indent) return false;
      explicit_.open = false;
      if (col == f.indent && IsValueIndicator(p, le)) return AfterColon<false>(p + 1, le);
      EmitNoValue(p);
    }
    if (pending_) {
      const Frame& f = frames_.back();
      if (col > f.indent) {
        pending_ = false;
        return Node(ls, p, le, false);
      }
      if (!f.seq && col == f.indent && IsEntry(p, le)) {
        // A list at its key's indentation is the key's value.
        pending_ = false;
        if (!Open(YKind::kSequence, p, col, true)) return false;
        return Node(ls, p, le, true);
      }
      EmitEmpty(pending_at_);
      pending_ = false;
    } else if (frames_.empty()) {
      if (t_.root >= 0) return false;  // after a root scalar
      return Node(ls, p, le, false);
    }
    while (!frames_.empty()) {
      const Frame& f = frames_.back();
      if (f.indent > col || (f.indentless && f.indent == col && !IsEntry(p, le))) {
        Close();
      } else {
        break;
      }
    }
    if (frames_.empty() || frames_.back().indent != col) return false;
    if (frames_.back().seq) return IsEntry(p, le) && Node(ls, p, le, true);
    if (IsIndicator(p, le, '?')) return ExplicitKey(p, le);
    if (text_[p] == '&' || text_[p] == '!') return KeyWithProps(ls, p, le, false);
    // The next key of the mapping.
    Token tok;
    if (!ScanScalar(p, le, tok)) return false;
    std::size_t colon = SkipBlanks(tok.end, le);
    if (!IsValueIndicator(colon, le) || colon - p > kMaxKeyBytes) return false;
    Emit(tok);
    return AfterColon(colon + 1, le);
  }

  std::size_t SkipBlanks(std::size_t p, std::size_t le) const {
    while (p < le && IsBlank(text_[p])) ++p;
    return p;
  }

  bool IsValueIndicator(std::size_t p, std::size_t le) const { return p < le && IsIndicator(p, le, ':'); }

  // A node that starts at p: the root, a value on the lines after its key
  // or an item after its "-". in_list: p is the "-" of an item of the
  // list open last.
  bool Node(std::size_t ls, std::size_t p, std::size_t le, bool in_list) {
    // An anchor or a tag on the line before is the node's that starts here.
    bool held = props_.set;
    if (!held && (text_[p] == '&' || text_[p] == '!')) return KeyWithProps(ls, p, le, true);
    while (IsEntry(p, le)) {
      if (!in_list && !Open(YKind::kSequence, p, static_cast<uint32_t>(p - ls), false)) return false;
      in_list = false;
      held = false;
      std::size_t r = 0;
      if (!AfterIndicator<false>(p + 1, le, r)) return false;
      if (r == le) return true;
      p = r;
      if (props_.set && IsEntry(p, le)) return false;
      if (text_[p] == '|' || text_[p] == '>') return BlockHeader(p, le);
    }
    if (IsIndicator(p, le, '?')) {
      // A mapping whose first key is written after "?"; an anchor on its
      // line would be the key's.
      if (props_.set && !held) return false;
      return Open(YKind::kMapping, p, static_cast<uint32_t>(p - ls), false) && ExplicitKey(p, le);
    }
    if (text_[p] == '[' || text_[p] == '{') {
      return !held && FlowOpen(p, le);
    }
    if (text_[p] == '*') return !held && Alias(p, le);
    Token tok;
    if (!ScanScalar(p, le, tok)) return tok.open && OpenQuoted(p, le);
    std::size_t colon = SkipBlanks(tok.end, le);
    if (IsValueIndicator(colon, le)) {
      // The first key of a mapping; an anchor or a tag on its line (after
      // a "-") is the key's, and the mapping starts there.
      if (props_.set && !held) {
        if (!OpenForKey(ls, props_.start, colon)) return false;
      } else if (colon - p > kMaxKeyBytes || !Open(YKind::kMapping, p, static_cast<uint32_t>(p - ls), false)) {
        return false;
      }
      Emit(tok);
      return AfterColon(colon + 1, le);
    }
    Emit(tok);
    return EndsLine(tok.end, le, true) && MayContinue(tok, le);
  }

  // The "?" at p of a key in the mapping open last: the key is a scalar,
  // plain or quoted over lines too, or empty, perhaps with an anchor and a
  // tag before it. Its value follows on a ":" line, or it has none.
  bool ExplicitKey(std::size_t p, std::size_t le) {
    if (props_.set) return false;
    std::size_t q = p + 1, r = q;
    while (r < le && text_[r] == ' ') ++r;
    if (r < le && text_[r] == '\t') return false;
    if (r < le && (text_[r] == '&' || text_[r] == '!') && r > q && !Props(q, le, r)) return false;
    if (r == le || text_[r] == '#') {
      // An empty key; with an anchor or a tag, libyaml's tokens show it
      // after the "?".
      bool decorated = props_.set;
      EmitEmpty(q);
      t_.nodes[t_.nodes.size() - 1].explicit_key = decorated;
    } else {
      Token tok;
      if (ScanScalar(r, le, tok)) {
        if (!EndsLine(tok.end, le, true)) return false;
        Emit(tok);
        MayContinue(tok, le);
      } else if (!tok.open || !OpenQuoted(r, le)) {
        return false;
      }
      t_.nodes[t_.nodes.size() - 1].explicit_key = true;
    }
    // The line the key ends on (EndPlain and QuoteLine move it on).
    explicit_.open = true;
    explicit_.line = line_;
    return true;
  }

  // The empty value of a "?" key without a ":" line, marked where the next
  // token starts (at) but on the key's line.
  void EmitNoValue(std::size_t at) {
    YNode n = EmptyNode(at);
    n.line_before = true;
    n.ref = explicit_.line;
    Push(n);
  }

  // The mapping a key with an anchor or a tag opens, at p where they start
  // (the key's ":" is at colon): they are kept for the key.
  [[gnu::noinline]] bool OpenForKey(std::size_t ls, std::size_t p, std::size_t colon) {
    if (colon - p > kMaxKeyBytes) return false;
    auto key = props_;
    props_ = {};
    bool ok = Open(YKind::kMapping, p, static_cast<uint32_t>(p - ls), false);
    props_ = key;
    return ok;
  }

  // A key at p with an anchor or a tag before it, on its line: the first
  // of a mapping it opens (open), or the next of the mapping open last.
  // When open, they may end their line: they are the node's on the lines
  // after (the value that was pending still is, or the root).
  [[gnu::noinline]] bool KeyWithProps(std::size_t ls, std::size_t p, std::size_t le, bool open) {
    if (props_.set) return false;
    std::size_t q = p, r = p;
    if (!Props(q, le, r, true)) return false;
    if (open && (r == le || (text_[r] == '#' && r > q))) {
      pending_ = !frames_.empty();
      return true;
    }
    if (r == le) return false;
    Token tok;
    if (!ScanScalar(r, le, tok)) return false;
    std::size_t colon = SkipBlanks(tok.end, le);
    if (!IsValueIndicator(colon, le) || colon - p > kMaxKeyBytes) return false;
    if (open && !OpenForKey(ls, p, colon)) return false;
    Emit(tok);
    return AfterColon(colon + 1, le);
  }

  // An alias at p, the whole value of its line.
  bool Alias(std::size_t p, std::size_t le) {
    std::size_t e = NameEnd(p + 1, le);
    return EndsLine(e, le, true) && AliasNode(p, e);
  }

  // The alias [p, e) of an anchor defined before it.
  bool AliasNode(std::size_t p, std::size_t e) {
    if (props_.set || e == p + 1) return false;
    std::string_view name = text_.substr(p + 1, e - p - 1);
    if (anchors_.count(name) == 0) return false;  // libyaml's error
    YNode n;
    n.kind = YKind::kAlias;
    n.start = static_cast<uint32_t>(p);
    n.end = static_cast<uint32_t>(e);
    n.in_text = true;
    n.tag = kNoTag;
    Push(n);
    return true;
  }

  // The end of an anchor's or alias's name that starts at p.
  std::size_t NameEnd(std::size_t p, std::size_t le) const {
    while (p < le && (std::isalnum(static_cast<unsigned char>(text_[p])) || text_[p] == '_' || text_[p] == '-')) ++p;
    return p;
  }

  static bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

  // The character a "%" escape at i stands for, when it is one the reader
  // takes (printable ASCII, not a space); -1 for any other.
  int UriEscape(std::size_t i, std::size_t le) const {
    if (i + 2 >= le || text_[i] != '%') return -1;
    int hi = base::HexDigit(text_[i + 1]), lo = base::HexDigit(text_[i + 2]);
    if (hi < 0 || lo < 0) return -1;
    int c = hi << 4 | lo;
    return c > 0x20 && c < 0x7F ? c : -1;
  }

  // The text [p, e) of a tag with its "%" escapes (checked by UriEscape)
  // decoded, added to out.
  void AppendUnescaped(std::size_t p, std::size_t e, std::string& out) const {
    while (p < e) {
      if (text_[p] == '%') {
        out += static_cast<char>(UriEscape(p, e));
        p += 3;
      } else {
        out += text_[p++];
      }
    }
  }

  // The end of the characters of a tag's name or a prefix from i: letters,
  // digits, those of extra and "%" escapes.
  std::size_t UriEnd(std::size_t i, std::size_t le, std::string_view extra) const {
    while (i < le) {
      if (std::isalnum(static_cast<unsigned char>(text_[i])) || extra.find(text_[i]) != std::string_view::npos) {
        ++i;
      } else if (UriEscape(i, le) >= 0) {
        i += 3;
      } else {
        break;
      }
    }
    return i;
  }

  // A TAG directive from i, after "%TAG ": a handle ("!", "!!" or
  // "!name!") and its prefix, of letters, digits, "-_/:.,~!" and "%"
  // escapes.
  bool TagDirective(std::size_t i, std::size_t le) {
    while (i < le && text_[i] == ' ') ++i;
    std::size_t h = i;
    if (i >= le || text_[i++] != '!') return false;
    if (i < le && text_[i] == '!') {
      ++i;
    } else if (i < le && IsWordChar(text_[i])) {
      while (i < le && IsWordChar(text_[i])) ++i;
      if (i >= le || text_[i++] != '!') return false;
    }
    std::string_view handle = text_.substr(h, i - h);
    if (i >= le || text_[i] != ' ') return false;
    while (i < le && text_[i] == ' ') ++i;
    std::size_t from = i;
    i = UriEnd(i, le, "-_/:.,~!");
    if (i == from || !EndsLine(i, le, false) || (i < le && text_[i] != ' ')) return false;
    // A handle declared twice is libyaml's error; many are left to it.
    if (Prefix(handle) || handles_.size() >= kMaxHandles) return false;
    std::string prefix;
    AppendUnescaped(from, i, prefix);
    handles_.emplace_back(handle, std::move(prefix));
    return true;
  }

  // The prefix a TAG directive gave handle, or none.
  const std::string* Prefix(std::string_view handle) const {
    for (const auto& [h, prefix] : handles_) {
      if (h == handle) return &prefix;
    }
    return nullptr;
  }

  // The end of a tag at p: "!!", "!" or a named handle a TAG directive
  // declared, and a name of letters, digits, "-_/:." and "%" escapes (not
  // "!" alone); p + 1 for any other.
  std::size_t TagEnd(std::size_t p, std::size_t le) const {
    std::size_t i = p + 1;
    if (i < le && text_[i] == '!') {
      ++i;
    } else {
      std::size_t j = i;
      while (j < le && IsWordChar(text_[j])) ++j;
      if (j < le && text_[j] == '!') {
        if (j == i || !Prefix(text_.substr(p, j + 1 - p))) return p + 1;
        i = j + 1;
      }
    }
    std::size_t from = i;
    i = UriEnd(i, le, "-_/:.");
    return i == from ? p + 1 : i;
  }

  // The number of the tag [p, e) in the tree, as libyaml's reading gives
  // it; false when the tree holds as many tags of the file's own as it can.
  bool TagOf(std::size_t p, std::size_t e, uint16_t& tag) {
    std::string_view s = text_.substr(p, e - p);
    std::size_t k = 1;  // the handle's length
    if (s.starts_with("!!")) {
      k = 2;
    } else if (std::size_t named = s.find('!', 1); named != std::string_view::npos) {
      k = named + 1;
    }
    const std::string* prefix = Prefix(s.substr(0, k));
    std::string resolved;
    if (prefix != nullptr || s.find('%') != std::string_view::npos) {
      // The handle's prefix, or the handle itself, and the name unescaped,
      // which libyaml's reading writes in short for the YAML types.
      constexpr std::string_view kLong = "tag:yaml.org,2002:";
      resolved = prefix != nullptr ? *prefix : std::string(s.substr(0, k));
      AppendUnescaped(p + k, e, resolved);
      if (resolved.starts_with(kLong)) resolved.replace(0, kLong.size(), "!!");
      s = resolved;
    }
    for (uint16_t k = 0; k < kNoTag; ++k) {
      YNode known;
      known.tag = k;
      if (t_.Tag(known) == s) {
        tag = k;
        return true;
      }
    }
    auto it = own_tags_.find(s);
    if (it == own_tags_.end()) {
      if (t_.tags_.size() >= kMaxOwnTags) return false;
      t_.tags_.push_back(t_.Keep(s));
      it = own_tags_.emplace(t_.tags_.back(), static_cast<uint16_t>(kOwnTags + t_.tags_.size() - 1)).first;
    }
    tag = it->second;
    return true;
  }

  // After a "-" or ":" that ends at q: r is where the node after it starts
  // on the line, or le when none does (it is pending: on the lines after,
  // or empty). kTabs: the indicator is the ":" of a key on its line, after
  // which libyaml skips tabs as it skips spaces; after a "-" or the ":" of
  // a "?" key it refuses a tab, and so does the reader.
  template <bool kTabs>
  [[gnu::always_inline]] bool AfterIndicator(std::size_t q, std::size_t le, std::size_t& r) {
    r = q;
    while (r < le && text_[r] == ' ') ++r;
    if (r < le && text_[r] == '\t') {
      if (!kTabs) return false;
      r = SkipBlanks(r, le);
    }
    if (r < le && (text_[r] == '&' || text_[r] == '!') && r > q && !Props(q, le, r)) return false;
    if (r == le || (text_[r] == '#' && r > q)) {
      pending_ = true;
      pending_at_ = q;
      r = le;
    }
    return true;
  }

  // The anchor and tag at r, then the node they belong to on this line or
  // the next: q and r move past them. Unless first is set, a blank must
  // separate r from q. Tabs may follow an anchor or a tag, as spaces.
  [[gnu::noinline]] bool Props(std::size_t& q, std::size_t le, std::size_t& r, bool first = false) {
    for (; r < le && (text_[r] == '&' || text_[r] == '!') && (r > q || first); first = false) {
      std::size_t e = text_[r] == '&' ? NameEnd(r + 1, le) : TagEnd(r, le);
      if (e == r + 1 || (e < le && !IsBlank(text_[e]))) return false;
      if (!props_.set) props_.start = r;
      props_.set = true;
      props_.end = e;
      if (text_[r] == '&') {
        if (props_.anchored) return false;
        props_.anchored = true;
        props_.name = text_.substr(r + 1, e - r - 1);
      } else {
        if (props_.tagged || !TagOf(r, e, props_.tag)) return false;
        props_.tagged = true;
      }
      q = e;
      r = SkipBlanks(e, le);
    }
    return true;
  }

  // After a key's ":" at q - 1: its value on the line, or nothing yet.
  // kSimple: the key is on the line (tabs may follow the ":"), not after a
  // "?" on a line before.
  template <bool kSimple = true>
  bool AfterColon(std::size_t q, std::size_t le) {
    std::size_t r = 0;
    if (!AfterIndicator<kSimple>(q, le, r)) return false;
    if (r == le) return true;
    if (text_[r] == '[' || text_[r] == '{') {
      return FlowOpen(r, le);
    }
    if (text_[r] == '*') return Alias(r, le);
    if (text_[r] == '|' || text_[r] == '>') return BlockHeader(r, le);
    Token tok;
    if (!ScanScalar(r, le, tok)) return tok.open && OpenQuoted(r, le);
    // A mapping on the line of a key is refused by libyaml.
    if (props_.set && IsValueIndicator(SkipBlanks(tok.end, le), le)) return false;
    Emit(tok);
    return EndsLine(tok.end, le, true) && MayContinue(tok, le);
  }

  // After a scalar that is a value, an item, a key after "?" or the root:
  // a plain one that ends its line without a comment may go on over the
  // lines after it.
  bool MayContinue(const Token& tok, std::size_t le) {
    if (tok.single || tok.dbl || SkipBlanks(tok.end, le) != le) return true;
    uint32_t column = frames_.empty() ? 0 : frames_.back().indent + 1;
    plain_ = Plain{true, t_.nodes.size() - 1, column, 0, tok.end, false, tok.start, line_};
    return true;
  }

  // Whether the line may go on with the plain scalar before it: it is
  // indented deeper than the scalar's collection, or blank.
  bool PlainMayGoOn(std::size_t ls, std::size_t le) const {
    std::size_t p = ls, deeper = ls + plain_.column;
    while (p < le && p < deeper && text_[p] == ' ') ++p;
    return p == le || p == deeper;
  }

  // A line after a plain scalar that may go on: more indented than the
  // collection it is in, it goes on, its blanks and line breaks folded; an
  // empty line is kept as a line break if the scalar goes on after it. Any
  // other line ends the scalar and is read as any other. libyaml reads the
  // blanks that lead the line as the scalar's: tabs among them deeper than
  // the collection are blanks too, before a comment, on an empty line or
  // before the words that go on.
  bool PlainLine(std::size_t ls, std::size_t le, std::size_t after) {
    // A document marker ends the root.
    if (plain_.column == 0 && (Marker(ls, le, '-') || Marker(ls, le, '.'))) return EndPlain() && Line(ls, le, after);
    std::size_t p = ls;
    while (p < le && text_[p] == ' ') ++p;
    if (p < le && text_[p] == '\t' && p - ls >= plain_.column) {
      p = SkipBlanks(p, le);
      if (p == le && after == le) return false;  // blanks that end the text
      if (p < le && text_[p] == '#') return EndPlain();
    }
    if (p == le && after > le) {
      ++plain_.breaks;
      return true;
    }
    if (p == le || p - ls < plain_.column || text_[p] == '#') return EndPlain() && Line(ls, le, after);
    // Any character goes on with the scalar, indicators too; a ":" that
    // makes the line a key is left to libyaml.
    if (IsValueIndicator(p, le)) return false;
    Token tok{p, PlainEnd(p, le)};
    if (IsValueIndicator(SkipBlanks(tok.end, le), le)) return false;
    FoldPlain(plain_, tok.start, tok.end);
    plain_.line = line_;
    // A comment ends it.
    if (SkipBlanks(tok.end, le) != le) EndPlain();
    return true;
  }

  // The words [p, e) of the plain scalar s, block or flow, that go on on a
  // line after its last: its line breaks fold as a block scalar's do. Its
  // first line is read as it goes on; its value is then plain_value_.
  void FoldPlain(Plain& s, std::size_t p, std::size_t e) {
    if (!s.lines) plain_value_.assign(text_.substr(s.first, s.end - s.first));
    if (s.breaks == 0) {
      plain_value_ += ' ';
    } else {
      plain_value_.append(s.breaks, '\n');
    }
    plain_value_.append(text_.substr(p, e - p));
    s.breaks = 0;
    s.end = e;
    s.lines = true;
  }

  // The end of a plain scalar that may have gone on over lines (most end
  // on their line: the rest is out of the way).
  [[gnu::always_inline]] bool EndPlain() {
    plain_.open = false;
    if (explicit_.open) explicit_.line = plain_.line;  // a key after "?"
    return !plain_.lines || EndPlainLines(plain_);
  }
  // The value, tag and span of the plain scalar s, block or flow, that went
  // on over lines.
  [[gnu::noinline]] bool EndPlainLines(const Plain& s) {
    YNode& n = t_.nodes[s.node];
    n.end = static_cast<uint32_t>(s.end);
    if (!n.tagged) n.tag = ResolvePlain(plain_value_);
    n.in_text = text_.substr(n.start, n.end - n.start) == plain_value_;
    if (n.in_text) return true;
    n.ref = KeepValue(plain_value_);  // in place of what its first line kept (after an anchor or a tag)
    return true;
  }

  // The header of a literal ("|") or folded (">") scalar at p, the value
  // of a key or an item: its indicators of chomping and indentation, and
  // perhaps a comment. Its lines follow.
  bool BlockHeader(std::size_t p, std::size_t le) {
    Block b;
    b.literal = text_[p] == '|';
    std::size_t i = p + 1;
    auto chomp = [&] {
      if (i < le && (text_[i] == '-' || text_[i] == '+')) b.chomp = text_[i++] == '-' ? -1 : 1;
    };
    auto increment = [&] {
      if (i < le && text_[i] >= '1' && text_[i] <= '9') b.indent = frames_.back().indent + (text_[i++] - '0');
    };
    chomp();
    increment();
    if (b.chomp == 0) chomp();
    if (!EndsLine(i, le, true)) return false;  // "0", or anything else after the indicators
    b.parent = frames_.back().indent;
    b.end = line_after_;
    YNode n;
    n.kind = YKind::kScalar;
    n.start = static_cast<uint32_t>(p);
    n.literal = b.literal;
    n.folded = !b.literal;
    n.tag = kStrTag;
    b.node = Push(n);
    Decorate(b.node);
    b.open = true;
    block_ = std::move(b);
    value_.clear();
    return true;
  }

  // A line after a block scalar's header: false for one libyaml refuses
  // (a tab in the indentation) or that the reader does not take; a line
  // that is not the scalar's ends it and is read as any other.
  bool BlockLine(std::size_t ls, std::size_t le, std::size_t after) {
    Block& b = block_;
    std::size_t sp = 0;
    while (ls + sp < le && text_[ls + sp] == ' ') ++sp;
    bool blank = ls + sp == le;
    if (blank && after == le) {
      // The text ends with spaces: more than the indentation are a line.
      if (b.indent == 0 || sp <= b.indent) return EndBlock() && Line(ls, le, after);
    } else if (blank && (b.indent == 0 || sp <= b.indent)) {
      // An empty line.
      b.max_indent = std::max(b.max_indent, sp);
      ++b.breaks;
      b.end = after;
      return true;
    } else if (!blank) {
      if (text_[ls + sp] == '\t' && (b.indent == 0 || sp < b.indent)) return false;
      if (b.indent == 0) {
        // The first line sets the indentation, unless an empty line before
        // it was indented deeper.
        b.indent = std::max({b.max_indent, sp, std::size_t{b.parent} + 1});
        if (sp < b.indent && sp > b.parent) return false;
      }
      if (sp < b.indent) return EndBlock() && Line(ls, le, after);
    }
    // A line of the scalar, past its indentation.
    std::size_t from = ls + b.indent;
    bool leading = from < le && IsBlank(text_[from]);
    if (!b.literal && b.broken && !b.leading_blank && !leading) {
      if (b.breaks == 0) value_ += ' ';
    } else if (b.broken) {
      value_ += '\n';
    }
    value_.append(b.breaks, '\n');
    b.breaks = 0;
    b.leading_blank = leading;
    value_.append(text_.substr(from, le - from));
    b.broken = after > le;
    b.end = after;
    return true;
  }

  // The end of the block scalar: its value, chomped, and its span.
  bool EndBlock() {
    Block& b = block_;
    if (b.chomp != -1 && b.broken) value_ += '\n';
    if (b.chomp == 1) value_.append(b.breaks, '\n');
    YNode& n = t_.nodes[b.node];
    n.end = static_cast<uint32_t>(b.end);
    n.empty = value_.empty();
    n.in_text = text_.substr(n.start, n.end - n.start) == value_;
    if (!n.in_text) {
      n.ref = KeepValue(value_);
    }
    b.open = false;
    return true;
  }

  // A flow list or mapping at p, the value of a key or an item, the root
  // or a value on the lines after its key: scalars (keys on one line,
  // values and items on as many as they take), and lists and mappings in
  // it, over as many lines as it takes. Its lines
  // follow until it closes; the rest of that line may hold a comment.
  bool FlowOpen(std::size_t p, std::size_t le) {
    if (!OpenFlow(p)) return false;
    return FlowRun(p + 1, le, p + 1);
  }

  // A line inside a flow collection, at any indentation (libyaml asks for
  // none), but not a document marker.
  bool FlowLine(std::size_t ls, std::size_t le, std::size_t after) {
    if (Marker(ls, le, '-') || Marker(ls, le, '.')) return false;
    line_after_ = after;
    std::size_t i = ls;
    if (flow_plain_eol_) {
      // libyaml reads the blanks that lead the lines after a plain scalar
      // as the scalar's, and may refuse a tab among them (by the
      // indentation of the block collection around): left to it.
      std::size_t p = SkipBlanks(ls, le);
      if (std::memchr(text_.data() + ls, '\t', p - ls) != nullptr) return false;
      if (p == le) {
        ++flow_plain_.breaks;  // an empty line: a line break if the scalar goes on
      } else if (flow_.back().want == kCommaOrClose && FlowWordStart(text_[p])) {
        // The scalar, a value or an item, goes on: its line breaks fold as
        // a block scalar's do, and it may go on again after this line.
        i = FlowWords(p, le);
        FoldPlain(flow_plain_, p, i);
        flow_plain_eol_ = SkipBlanks(i, le) == le;
        if (!flow_plain_eol_) EndFlowPlain();
      } else {
        flow_plain_eol_ = false;
        EndFlowPlain();
      }
    }
    return FlowRun(i, le, ls);
  }

  // The end of the plain scalar in a flow collection that went on over
  // lines: its value, tag and span.
  void EndFlowPlain() {
    if (!flow_plain_.lines) return;
    flow_plain_.lines = false;
    EndPlainLines(flow_plain_);
  }

  // Opens the flow list or mapping whose bracket is at p, with the anchor
  // and tag read before it.
  bool OpenFlow(std::size_t p) {
    if (frames_.size() + flow_.size() + 1 > kMaxDepth) return false;
    bool seq = text_[p] == '[';
    std::size_t idx = Push(Collection(seq ? YKind::kSequence : YKind::kMapping, p));
    t_.nodes[idx].flow = true;
    Decorate(idx);
    flow_.push_back(FlowLevel{static_cast<uint32_t>(idx), seq, seq ? kItemOrClose : kKeyOrClose});
    return true;
  }

  // Reads the open flow collections from i (on a line, or after the
  // bracket of the outermost) to the end of the line, le; after the
  // outermost closes, only blanks and a comment may follow on it. A "#" at
  // from (the line's start, or after the bracket) starts a comment;
  // elsewhere a blank must come before it.
  bool FlowRun(std::size_t i, std::size_t le, std::size_t from) {
    bool plain = false;  // the last token read was a plain scalar
    while (true) {
      // Tabs separate tokens in a flow collection as spaces do.
      i = SkipBlanks(i, le);
      // A key and its ":" are on one line.
      if (i == le) {
        flow_plain_eol_ = flow_plain_eol_ || plain;
        return flow_.back().want != kColon;
      }
      char c = text_[i];
      if (c == '#') return (i == from || IsBlank(text_[i - 1])) && flow_.back().want != kColon;
      plain = false;
      FlowLevel& top = flow_.back();
      // A collection may close after an item or after a comma that follows
      // one.
      bool close = c == (top.seq ? ']' : '}');
      if (close && top.want != kColon && top.want != kValue) {
        YNode& n = t_.nodes[top.node];
        n.end = static_cast<uint32_t>(i + 1);
        n.ref = static_cast<uint32_t>(t_.nodes.size());
        n.filled = n.ref > top.node + 1;
        flow_.pop_back();
        ++i;
        if (flow_.empty()) return EndsLine(i, le, true);
        continue;
      }
      if (top.want == kCommaOrClose) {
        if (c != ',') return false;
        top.want = top.seq ? kItem : kKey;
        ++i;
        continue;
      }
      if (top.want == kColon) {
        if (c != ':' || i + 1 >= le || !IsBlank(text_[i + 1])) return false;
        top.want = kValue;
        i += 2;
        continue;
      }
      bool key = top.want == kKeyOrClose || top.want == kKey;
      if ((c == '&' || c == '!') && !key) {
        // An anchor and a tag before a value or an item on their line: a
        // scalar, a collection or nothing.
        std::size_t q = i;
        if (!Props(q, le, i, true) || i == le || text_[i] == '*' || text_[i] == '#') return false;
        c = text_[i];
        if (c == ',' || c == (top.seq ? ']' : '}')) {
          EmitEmpty(i);
          top.want = kCommaOrClose;
          continue;
        }
      }
      if (c == '[' || c == '{') {
        if (key) return false;     // a collection as a key
        top.want = kCommaOrClose;  // once it closes
        if (!OpenFlow(i)) return false;
        ++i;
        continue;
      }
      if (c == '*') {
        // An alias, ended by a blank, a "," or the bracket.
        std::size_t e = NameEnd(i + 1, le);
        if (key || (e < le && std::string_view(" \t,]}").find(text_[e]) == std::string_view::npos) ||
            !AliasNode(i, e)) {
          return false;
        }
        i = e;
        top.want = kCommaOrClose;
        continue;
      }
      Token tok;
      if (!FlowScalar(i, le, tok)) return tok.open && !key && OpenQuoted(i, le, true);
      Emit(tok);
      i = tok.end;
      plain = !tok.single && !tok.dbl;
      if (plain) flow_plain_ = Plain{.node = t_.nodes.size() - 1, .end = tok.end, .first = tok.start};
      flow_.back().want = key ? kColon : kCommaOrClose;
    }
  }

  bool FlowScalar(std::size_t p, std::size_t le, Token& tok) {
    if (p >= le) return false;
    if (text_[p] == '\'' || text_[p] == '"') return ScanScalar(p, le, tok);
    if (!FlowPlainChar(text_[p])) return false;
    if (text_[p] == '-' && (p + 1 >= le || !std::isalnum(static_cast<unsigned char>(text_[p + 1])))) return false;
    tok = Token{p, FlowWords(p, le)};
    return true;
  }

  // The end of the words of a plain scalar in a flow collection, the first
  // at p, on its line: runs of the characters it may hold, blanks between
  // them.
  std::size_t FlowWords(std::size_t p, std::size_t le) const {
    std::size_t i = p, end = p;  // end: after the last word
    while (true) {
      std::size_t w = i;
      while (i < le) {
        if (kFlowInner[static_cast<unsigned char>(text_[i])]) {
          ++i;
        } else if (text_[i] == ':' && i > w && i + 1 < le && (FlowPlainChar(text_[i + 1]) || text_[i + 1] == ':')) {
          ++i;  // a ":" inside, as in a URL
        } else {
          break;
        }
      }
      if (i == w) return end;
      end = i;
      if (i == le || !IsBlank(text_[i])) return end;
      i = SkipBlanks(i, le);
      if (i == le || !FlowWordStart(text_[i])) return end;
    }
  }

  // A plain, single- or double-quoted scalar that starts at p and ends on
  // the line.
  bool ScanScalar(std::size_t p, std::size_t le, Token& tok) {
    tok = Token{p, p};
    char c = text_[p];
    if (c == '\'') return SingleQuoted(p, le, tok);
    if (c == '"') return DoubleQuoted(p, le, tok);
    if (kIndicator[static_cast<unsigned char>(c)]) {
      // "-", "?" and ":" start a plain scalar when a character follows.
      if (c != '-' && c != '?' && c != ':') return false;
      if (p + 1 >= le || IsBlank(text_[p + 1])) return false;
    }
    tok.end = PlainEnd(p, le);
    return tok.end > p;
  }

  // The end of a plain scalar's text from p on its line: before a ": ",
  // or the blanks before a comment or the line's end.
  [[gnu::always_inline]] std::size_t PlainEnd(std::size_t p, std::size_t le) const {
    std::size_t i = p, end = p;
    while (i < le) {
      std::size_t run = i;
      while (i < le && !kPlainStop[static_cast<unsigned char>(text_[i])]) ++i;
      if (i > run) end = i;
      if (i == le) break;
      if (text_[i] == ':') {
        if (i + 1 == le || IsBlank(text_[i + 1])) break;
        end = ++i;
        continue;
      }
      // Blanks inside the scalar, or before its end or a comment.
      std::size_t j = SkipBlanks(i, le);
      if (j == le || text_[j] == '#') break;
      i = j;
    }
    return end;
  }

  bool SingleQuoted(std::size_t p, std::size_t le, Token& tok) {
    tok.single = true;
    std::size_t i = p + 1;
    while (i < le) {
      const void* at = std::memchr(text_.data() + i, '\'', le - i);
      if (at == nullptr) break;
      auto q = static_cast<std::size_t>(static_cast<const char*>(at) - text_.data());
      if (tok.escaped) value_.append(text_.substr(i, q - i));
      if (q + 1 < le && text_[q + 1] == '\'') {
        // A quote written twice.
        if (!tok.escaped) value_.assign(text_.substr(p + 1, q - p - 1));
        tok.escaped = true;
        value_ += '\'';
        i = q + 2;
        continue;
      }
      tok.end = q + 1;
      return true;
    }
    tok.open = true;  // over lines
    return false;
  }

  bool DoubleQuoted(std::size_t p, std::size_t le, Token& tok) {
    tok.dbl = true;
    std::size_t i = p + 1;
    while (i < le) {
      char ch = text_[i];
      if (ch == '"') {
        tok.end = i + 1;
        return true;
      }
      if (ch != '\\') {
        if (tok.escaped) value_ += ch;
        ++i;
        continue;
      }
      if (!tok.escaped) value_.assign(text_.substr(p + 1, i - p - 1));
      tok.escaped = true;
      if (i + 1 >= le) {
        tok.open = true;  // a line continued
        return false;
      }
      if (!Escape(i, le, value_)) return false;
    }
    tok.open = true;  // over lines
    return false;
  }

  // The escape at i, a backslash before le, added to out; i moves past it.
  // false for one libyaml refuses or the reader does not take.
  bool Escape(std::size_t& i, std::size_t le, std::string& out) const {
    char e = text_[i + 1];
    i += 2;
    std::size_t digits = 0;
    switch (e) {
      case '0': out += '\0'; break;
      case 'a': out += '\x07'; break;
      case 'b': out += '\x08'; break;
      case 't':
      case '\t': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\x0B'; break;
      case 'f': out += '\x0C'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1B'; break;
      case ' ': out += ' '; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'N': out += "\xC2\x85"; break;
      case '_': out += "\xC2\xA0"; break;
      case 'L': out += "\xE2\x80\xA8"; break;
      case 'P': out += "\xE2\x80\xA9"; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    if (digits == 0) return true;
    if (i + digits > le) return false;
    uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int h = base::HexDigit(text_[i + k]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    base::utf8::AppendRune(out, static_cast<char32_t>(cp));
    i += digits;
    return true;
  }

  // A quoted scalar at p that goes on past its line: the value of a key or
  // an item, a key after "?" or the root, or (flow) a value or an item of
  // the flow collection open last, which goes on after it. Its lines
  // follow.
  bool OpenQuoted(std::size_t p, std::size_t le, bool flow = false) {
    YNode n;
    n.kind = YKind::kScalar;
    n.start = static_cast<uint32_t>(p);
    n.double_quoted = text_[p] == '"';
    n.single_quoted = !n.double_quoted;
    n.tag = kStrTag;
    quote_ = Quote{true, n.double_quoted, Push(n)};
    Decorate(quote_.node);
    quote_value_.clear();
    if (flow) {
      quote_.flow = true;
      flow_.back().want = kCommaOrClose;
    }
    std::size_t closed = 0;
    return Quoted(p + 1, le, line_after_, closed) && closed == std::string_view::npos;
  }

  // A line inside a quoted scalar: it may not be a document marker.
  bool QuoteLine(std::size_t ls, std::size_t le, std::size_t after) {
    if (Marker(ls, le, '-') || Marker(ls, le, '.')) return false;
    line_after_ = after;
    std::size_t closed = 0;
    if (!Quoted(ls, le, after, closed)) return false;
    if (closed == std::string_view::npos) return true;
    quote_.open = false;
    if (explicit_.open) explicit_.line = line_;  // a key after "?"
    YNode& n = t_.nodes[quote_.node];
    n.end = static_cast<uint32_t>(closed);
    n.empty = quote_value_.empty();
    n.in_text = n.end >= n.start + 2 && text_.substr(n.start + 1, n.end - n.start - 2) == quote_value_;
    if (!n.in_text) {
      n.ref = KeepValue(quote_value_);
    }
    if (quote_.flow) {
      // The flow collection goes on after it on the line (a "#" right
      // after the quote starts no comment: FlowRun refuses it).
      return FlowRun(closed, le, ls);
    }
    return EndsLine(closed, le, true);
  }

  // Reads a quoted scalar from i to the end of its line (le; the next line
  // starts at after): blanks before a line break are dropped, a line break
  // and the blanks after it fold into a space, or into the empty lines
  // after it; in double quotes, a backslash before the line break joins
  // the lines. closed is where the scalar ends after its quote, or npos.
  bool Quoted(std::size_t i, std::size_t le, std::size_t after, std::size_t& closed) {
    Quote& q = quote_;
    std::string& out = quote_value_;
    closed = std::string_view::npos;
    while (true) {
      std::size_t b = i;
      while (i < le && IsBlank(text_[i])) ++i;
      if (i == le) {
        if (after == le) return false;  // the end of the text
        if (q.lead) {
          ++q.breaks;
        } else {
          q.lead = q.broke = true;
        }
        return true;
      }
      if (q.lead) {
        if (q.broke && q.breaks == 0) {
          out += ' ';
        } else {
          out.append(q.breaks, '\n');
        }
        q.lead = q.broke = false;
        q.breaks = 0;
      } else {
        out.append(text_.substr(b, i - b));
      }
      while (i < le && !IsBlank(text_[i])) {
        char c = text_[i];
        if (c == (q.dbl ? '"' : '\'')) {
          if (!q.dbl && i + 1 < le && text_[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          closed = i + 1;
          return true;
        }
        if (q.dbl && c == '\\') {
          if (i + 1 == le) {
            if (after == le) return false;
            q.lead = true;  // an escaped line break
            return true;
          }
          if (!Escape(i, le, out)) return false;
          continue;
        }
        out += c;
        ++i;
      }
    }
  }

  static YNode Collection(YKind kind, std::size_t at) {
    YNode n;
    n.kind = kind;
    n.start = n.end = static_cast<uint32_t>(at);
    n.tag = kind == YKind::kMapping ? kMapTag : kSeqTag;
    return n;
  }

  std::size_t Push(const YNode& n) {
    std::size_t idx = t_.nodes.size();
    t_.nodes.push_back(n);
    if (frames_.empty() && t_.root < 0) t_.root = static_cast<std::ptrdiff_t>(idx);
    return idx;
  }

  // A block collection that starts at p, in column col.
  bool Open(YKind kind, std::size_t p, uint32_t col, bool indentless) {
    if (frames_.size() + 1 > kMaxDepth) return false;
    std::size_t idx = Push(Collection(kind, p));
    Decorate(idx);
    frames_.push_back(Frame{col, static_cast<uint32_t>(idx), kind == YKind::kSequence, indentless});
    return true;
  }

  void Close() {
    Frame f = frames_.back();
    frames_.pop_back();
    YNode& n = t_.nodes[f.node];
    n.ref = static_cast<uint32_t>(t_.nodes.size());
    n.filled = n.ref > f.node + 1;
  }

  void Emit(const Token& tok) {
    YNode n;
    n.kind = YKind::kScalar;
    n.start = static_cast<uint32_t>(tok.start);
    n.end = static_cast<uint32_t>(tok.end);
    n.single_quoted = tok.single;
    n.double_quoted = tok.dbl;
    n.plain = !tok.single && !tok.dbl;
    std::size_t q = n.plain ? 0 : 1;
    std::string_view inner = text_.substr(tok.start + q, tok.end - tok.start - 2 * q);
    std::string_view value = tok.escaped ? std::string_view(value_) : inner;
    n.in_text = !tok.escaped || inner == value;
    if (!n.in_text) {
      n.ref = KeepValue(value);
    }
    n.empty = value.empty();
    n.tag = n.plain ? ResolvePlain(value) : kStrTag;
    if (props_.set) {
      // The node starts at its anchor or tag; its value is kept.
      n.start = static_cast<uint32_t>(props_.start);
      if (n.in_text) {
        n.ref = KeepValue(value);
        n.in_text = false;
      }
    }
    Decorate(Push(n));
  }

  // Gives node idx the anchor and tag read before it, if any.
  void Decorate(std::size_t idx) {
    if (props_.set) GiveProps(idx);
  }
  [[gnu::noinline]] void GiveProps(std::size_t idx) {
    YNode& n = t_.nodes[idx];
    n.start = static_cast<uint32_t>(props_.start);
    if (n.kind != YKind::kScalar && !n.flow) n.end = n.start;  // a block collection ends where it starts
    if (props_.tagged) {
      n.tagged = true;
      n.tag = props_.tag;
    }
    if (props_.anchored) {
      n.anchored = true;
      std::string_view name = t_.Keep(props_.name);
      t_.anchors_.emplace_back(static_cast<uint32_t>(idx), name);
      anchors_.insert(name);
    }
    props_ = {};
  }

  // Keeps a value not in the text; the number a node finds it by.
  uint32_t KeepValue(std::string_view value) {
    uint32_t ref = t_.values_.Add(value);
    full_ = full_ || ref == 0;
    return ref;
  }

  // An empty value marked at at.
  static YNode EmptyNode(std::size_t at) {
    YNode n;
    n.kind = YKind::kScalar;
    n.start = n.end = static_cast<uint32_t>(at);
    n.plain = n.in_text = n.empty = true;
    n.tag = kNullTag;
    return n;
  }

  // The empty value of a key or an item, where its indicator ends.
  void EmitEmpty(std::size_t at) {
    YNode n = EmptyNode(at);
    if (props_.set) {
      // An empty value with an anchor or a tag spans them.
      n.end = static_cast<uint32_t>(props_.end);
      n.in_text = false;
      n.ref = KeepValue({});
    }
    Decorate(Push(n));
  }

  // The end of the document, where the next token starts (at).
  void EndDocument(std::size_t at) {
    if (explicit_.open) EmitNoValue(at);
    explicit_.open = false;
    if (pending_) EmitEmpty(pending_at_);
    pending_ = false;
    while (!frames_.empty()) Close();
  }

  std::string_view text_;
  YTree& t_;
  bool lines_;
  bool full_ = false;  // a value found no room: left to libyaml, which gives up too
  std::vector<Frame> frames_;
  // A key's value or an item not on its line yet: the next line holds it,
  // or it is empty, at pending_at_.
  bool pending_ = false;
  std::size_t pending_at_ = 0;
  // A key written after "?" in the mapping open last, whose ":" line has
  // not come yet; the key's line (from 1).
  struct Explicit {
    bool open = false;
    uint32_t line = 0;
  } explicit_;
  bool started_ = false, ended_ = false;  // "---" and "..." were read
  bool directive_ = false;                // a directive was read
  bool version_ = false;                  // "%YAML" was read
  // The handles TAG directives declared, and their prefixes (unescaped).
  static constexpr std::size_t kMaxHandles = 16;
  std::vector<std::pair<std::string_view, std::string>> handles_;
  std::string value_;           // an escaped scalar's value, or a block scalar's
  std::size_t line_after_ = 0;  // where the line after the current one starts
  uint32_t line_ = 0;           // the current line (from 1)
  // The block scalar being read: its node, chomping (-1 strip, 0 clip, 1
  // keep), the indentation of its lines (0 until its first line, unless
  // given) and of the collection it is in, the deepest empty line before
  // its first, whether its last line had a line break, the empty lines
  // after that, whether that line began with a blank, and where the lines
  // read so far end.
  struct Block {
    bool open = false, literal = false;
    std::size_t node = 0;
    int chomp = 0;
    std::size_t indent = 0, max_indent = 0;
    uint32_t parent = 0;
    bool broken = false;
    std::size_t breaks = 0;
    bool leading_blank = false;
    std::size_t end = 0;
  } block_;
  // The plain scalar that may go on over the lines after it: its node, the
  // least column of the lines it goes on on (one past the indentation of
  // the collection it is in; 0 for the root), the empty lines since its
  // last line, where that ends, whether it went on at all and where its
  // first line starts; its value once it goes on.
  struct Plain {
    bool open = false;
    std::size_t node = 0;
    uint32_t column = 0;
    std::size_t breaks = 0, end = 0;
    bool lines = false;
    std::size_t first = 0;
    uint32_t line = 0;  // its last line (from 1)
  } plain_;
  std::string plain_value_;
  // The quoted scalar that goes on over lines: double-quoted or not, its
  // node, and how its last line ended: at a line break (lead; broke unless
  // the break was escaped) followed by empty lines (breaks).
  struct Quote {
    bool open = false, dbl = false;
    std::size_t node = 0;
    bool lead = false, broke = false;
    std::size_t breaks = 0;
    bool flow = false;  // in a flow collection
  } quote_;
  std::string quote_value_;
  // The flow collections open, outermost first, each with what it expects
  // next.
  enum Want : uint8_t { kItemOrClose, kItem, kKeyOrClose, kKey, kColon, kValue, kCommaOrClose };
  struct FlowLevel {
    uint32_t node;
    bool seq;
    Want want;
  };
  std::vector<FlowLevel> flow_;
  // A plain scalar in a flow collection ended its line, and only blank
  // lines followed it yet.
  bool flow_plain_eol_ = false;
  // The last plain scalar read in a flow collection: its node, where it
  // starts (first) and ends, the empty lines since its last line and
  // whether it went on over lines (its value is then plain_value_).
  Plain flow_plain_;
  // The anchor and tag read and not yet given to their node: where the
  // first starts and the last ends, the anchor's name and the tag's number.
  struct Props {
    bool set = false;
    std::size_t start = 0, end = 0;
    bool anchored = false, tagged = false;
    std::string_view name;
    uint16_t tag = kStrTag;
  } props_;
  std::unordered_set<std::string_view> anchors_;             // the names defined so far
  std::unordered_map<std::string_view, uint16_t> own_tags_;  // the file's own tags, by name
};

void YTree::IndexLines(std::string_view text) const {
  // The line feeds are counted eight bytes at a time, unless the strict
  // reader counted them, then listed.
  const char* s = text.data();
  std::size_t n = text.size(), count = line_count_;
  if (count == 0) {
    count = 1;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      count += static_cast<std::size_t>(((ZeroBytes(w ^ (kOnes * '\n')) >> 7) * kOnes) >> 56);
    }
    for (; i < n; ++i) count += s[i] == '\n' ? 1 : 0;
  }
  line_starts_.clear();
  line_starts_.reserve(count);
  line_starts_.push_back(0);
  for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - s)))) != nullptr;) {
    line_starts_.push_back(static_cast<uint32_t>(++p - s));
  }
}

std::optional<ReadResult> ReadStrict(std::string_view text, bool lines) {
  std::optional<ReadResult> r(std::in_place);
  if (!StrictReader(text, r->tree, lines).Read()) return std::nullopt;
  return r;
}

std::string SameTree(const YTree& a, const YTree& b) {
  if (a.root != b.root) return base::Sprintf("root %d != %d", a.root, b.root);
  if (a.nodes.size() != b.nodes.size()) return base::Sprintf("%d nodes != %d", a.nodes.size(), b.nodes.size());
  if (a.Starts() != b.Starts()) return "other line starts";
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const YNode &x = a.nodes[i], &y = b.nodes[i];
    // The number of a kept value is the store's own; the values are
    // compared below.
    auto fields = [](const YNode& n) {
      bool kept = (n.kind == YKind::kScalar || n.kind == YKind::kAlias) && !n.in_text && !n.line_before;
      return std::tuple(n.start, n.end, kept ? 0 : n.ref, n.tag, static_cast<int>(n.kind), n.tagged, n.double_quoted,
                        n.single_quoted, n.literal, n.folded, n.flow, n.plain, n.anchored, n.in_text, n.empty,
                        n.line_before, n.filled);
    };
    if (fields(x) != fields(y) || a.Value(x) != b.Value(y) || a.Tag(x) != b.Tag(y) || a.Anchor(i) != b.Anchor(i)) {
      return base::Sprintf("node %d differs: %d-%d %q / %d-%d %q", i, x.start, x.end, a.Value(x), y.start, y.end,
                           b.Value(y));
    }
  }
  return "";
}

}  // namespace tav::mergefile::yaml_internal
