// The "json" driver: JSON configuration files (Docker's and Helm's
// config.json). Our own parser records the byte range of every value; each
// change is a splice into the unchanged text, laid out in the file's style.
#include <charconv>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/driver.h"
#include "mergefile/json_internal.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"

namespace tav::mergefile {

namespace json_internal {

namespace {

constexpr int kMaxDepth = 512;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token (already checked) reads as a finite double; one
// so small that it reads as zero does.
bool FitsDouble(std::string_view token) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec == std::errc()) return std::isfinite(d);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too large, or too small. The power of ten of the first
  // significant digit tells which.
  std::string_view digits = token.substr(token.front() == '-' ? 1 : 0);
  std::size_t exp_at = std::min(digits.find_first_of("eE"), digits.size());
  std::string_view mantissa = digits.substr(0, exp_at);
  auto whole = static_cast<int64_t>(std::min(mantissa.find('.'), mantissa.size()));  // digits before the point
  int64_t first = 0;  // the place of the first significant digit among all digits
  bool significant = false;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      significant = true;
      break;
    }
    ++first;
  }
  if (!significant) return true;
  int64_t exponent = 0;
  std::string_view e = digits.substr(std::min(exp_at + 1, digits.size()));
  bool negative = !e.empty() && e.front() == '-';
  if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
  for (char c : e) {
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
  }
  if (negative) exponent = -exponent;
  return whole - 1 - first + exponent < 0;
}

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {
    // Every value but the first follows a ':', a ',' or a '['; counting them
    // sizes the node vector once.
    std::size_t n = 1;
    for (char c : src) n += c == ':' || c == ',' || c == '[';
    tree_.nodes.reserve(n);
  }

  // Whether the text, though well formed, holds what JSON readers refuse: a
  // surrogate escape without its pair, or a number beyond a double's range.
  bool Refused() const { return refused_; }

  base::Result<JTree> Top() {
    uint32_t root = JNode::kNone;
    if (base::Error err = Value(root)) return err;
    SkipWS();
    if (pos_ < src_.size()) return Fail("content after the top-level value");
    tree_.root = root;
    return std::move(tree_);
  }

 private:
  base::Error Fail(std::string_view reason) const {
    std::size_t upto = std::min(pos_, src_.size());
    std::size_t line = 1;
    for (std::size_t i = 0; i < upto; ++i) line += src_[i] == '\n';
    return base::Errorf("the file is not valid JSON: %s at line %d; fix it and run again", reason, line);
  }

  void SkipWS() {
    while (pos_ < src_.size() && IsWS(src_[pos_])) ++pos_;
  }

  uint32_t NewNode() {
    JNode n;
    n.start = static_cast<uint32_t>(pos_);
    tree_.nodes.push_back(n);
    return static_cast<uint32_t>(tree_.nodes.size() - 1);
  }
  void Close(uint32_t idx) { tree_.nodes[idx].end = static_cast<uint32_t>(pos_); }

  base::Error Value(uint32_t& idx) {
    SkipWS();
    if (pos_ >= src_.size()) return Fail("unexpected end of file");
    char c = src_[pos_];
    if (c == '"') return Str(idx);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(idx);
    if (c == '[') return Array(idx);
    if (c == '{') return Object(idx);
    if (c == 't') return Literal(idx, "true");
    if (c == 'f') return Literal(idx, "false");
    if (c == 'n') return Literal(idx, "null");
    return Fail("unexpected character");
  }

  base::Error Str(uint32_t& idx) {
    idx = NewNode();
    if (base::Error err = ScanString()) return err;
    Close(idx);
    return {};
  }

  // From the opening quote to just past the closing one.
  base::Error ScanString() {
    ++pos_;
    while (true) {
      if (pos_ >= src_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= src_.size()) return Fail("unterminated string");
        char e = src_[pos_];
        if (e == 'u') {
          if (src_.size() - pos_ - 1 < 4) return Fail("invalid \\u escape");
          for (int k = 1; k <= 4; ++k) {
            if (HexVal(src_[pos_ + k]) < 0) return Fail("invalid \\u escape");
          }
          char32_t r = Hex4(pos_ + 1);
          pos_ += 5;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate takes the low one that must follow.
            char32_t lo = 0;
            if (src_.size() - pos_ >= 6 && src_[pos_] == '\\' && src_[pos_ + 1] == 'u') lo = Hex4(pos_ + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              pos_ += 6;
            } else {
              refused_ = true;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            refused_ = true;
          }
          continue;
        }
        if (e != '"' && e != '/' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return Fail("invalid escape in a string");
        }
        ++pos_;
        continue;
      }
      if (c < 0x20) return Fail("control character in a string");
      ++pos_;
    }
  }

  base::Error Literal(uint32_t& idx, std::string_view word) {
    if (src_.substr(pos_, word.size()) != word) return Fail("unexpected word");
    idx = NewNode();
    pos_ += word.size();
    Close(idx);
    return {};
  }

  bool Digit() const { return pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9'; }

  base::Error Number(uint32_t& idx) {
    std::size_t start = pos_;
    if (src_[pos_] == '-') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '0') {
      ++pos_;
    } else {
      if (!Digit()) return Fail("invalid number");
      while (Digit()) ++pos_;
    }
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return Fail("invalid number");
      while (Digit()) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (!Digit()) return Fail("invalid number");
      while (Digit()) ++pos_;
    }
    JNode n;
    n.start = static_cast<uint32_t>(start);
    n.end = static_cast<uint32_t>(pos_);
    tree_.nodes.push_back(n);
    idx = static_cast<uint32_t>(tree_.nodes.size() - 1);
    if (!FitsDouble(src_.substr(start, pos_ - start))) refused_ = true;
    return {};
  }

  // The four hex digits at i; 0 when they are not four hex digits.
  char32_t Hex4(std::size_t i) const {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = i + k < src_.size() ? HexVal(src_[i + k]) : -1;
      if (h < 0) return 0;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  base::Error Enter() {
    if (++depth_ > kMaxDepth) return Fail("nesting too deep");
    return {};
  }

  // Appends item to the container's list, after prev.
  void Link(uint32_t container, uint32_t& prev, uint32_t item) {
    if (prev == JNode::kNone) {
      tree_.nodes[container].first = item;
    } else {
      tree_.nodes[prev].next = item;
    }
    prev = item;
  }

  base::Error Object(uint32_t& idx) {
    if (base::Error err = Enter()) return err;
    const uint32_t obj = NewNode();
    idx = obj;
    ++pos_;
    SkipWS();
    if (pos_ < src_.size() && src_[pos_] == '}') {
      ++pos_;
      Close(obj);
      --depth_;
      return {};
    }
    uint32_t prev = JNode::kNone;
    while (true) {
      SkipWS();
      if (pos_ >= src_.size() || src_[pos_] != '"') return Fail("expected an object key");
      std::size_t key_start = pos_;
      if (base::Error err = ScanString()) return err;
      SkipWS();
      if (pos_ >= src_.size() || src_[pos_] != ':') return Fail("expected ':' after an object key");
      ++pos_;
      uint32_t val = JNode::kNone;
      if (base::Error err = Value(val)) return err;
      tree_.nodes[val].key_start = static_cast<uint32_t>(key_start);
      Link(obj, prev, val);
      SkipWS();
      if (pos_ >= src_.size()) return Fail("unterminated object");
      if (src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (src_[pos_] == '}') {
        ++pos_;
        break;
      }
      return Fail("expected ',' or '}' in an object");
    }
    Close(obj);
    --depth_;
    return {};
  }

  base::Error Array(uint32_t& idx) {
    if (base::Error err = Enter()) return err;
    const uint32_t arr = NewNode();
    idx = arr;
    ++pos_;
    SkipWS();
    if (pos_ < src_.size() && src_[pos_] == ']') {
      ++pos_;
      Close(arr);
      --depth_;
      return {};
    }
    uint32_t prev = JNode::kNone;
    while (true) {
      uint32_t elem = JNode::kNone;
      if (base::Error err = Value(elem)) return err;
      Link(arr, prev, elem);
      SkipWS();
      if (pos_ >= src_.size()) return Fail("unterminated array");
      if (src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (src_[pos_] == ']') {
        ++pos_;
        break;
      }
      return Fail("expected ',' or ']' in an array");
    }
    Close(arr);
    --depth_;
    return {};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool refused_ = false;
  JTree tree_;
};

}  // namespace

std::string DecodeString(std::string_view token) {
  std::string_view s = token.substr(1, token.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto hex4 = [&](std::size_t i) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexVal(s[i + k]));
    return v;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 >= s.size()) {
          out += "\xEF\xBF\xBD";
          break;
        }
        char32_t r = hex4(i + 1);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          if (i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            char32_t lo = hex4(i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = base::utf8::kRuneError;
            }
          } else {
            r = base::utf8::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::utf8::kRuneError;
        }
        base::utf8::AppendRune(out, r);
        break;
      }
      default: out += e; break;
    }
  }
  return out;
}

std::string EncodeString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

base::Result<JTree> ParseBody(std::string_view src) {
  bool blank = true;
  for (char c : src) {
    if (!IsWS(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return JTree{};
  if (!base::utf8::Valid(src)) return base::Errorf("the file is not valid UTF-8; fix it and run again");
  // Positions are kept in 32 bits; the editor reads no file of 4 GiB.
  if (src.size() >= JNode::kNone) return base::Errorf("the file is too large to edit; edit it by hand");
  Parser parser(src);
  auto tree = parser.Top();
  if (!tree.ok()) return tree.error();
  if (parser.Refused()) return base::Errorf("the file is not valid JSON; fix it and run again");
  return tree;
}

}  // namespace json_internal

namespace {

using json_internal::DecodeString;
using json_internal::EncodeString;
using json_internal::JNode;
using json_internal::JTree;

struct JSONDoc : TextDocument {
  JTree tree;
  bool HasRoot() const { return tree.root != JNode::kNone; }
};

// A value to be written.
struct JNew {
  char kind = '"';
  std::string str;
  std::vector<std::string> names;  // of the members, beside their values
  std::vector<JNew> members;
  std::vector<JNew> elems;

  void AddMember(std::string name, JNew value) {
    names.push_back(std::move(name));
    members.push_back(std::move(value));
  }
};

JNew JString(std::string s) {
  JNew n;
  n.kind = '"';
  n.str = std::move(s);
  return n;
}

JNew ValueFor(const Path& steps, std::size_t from, Op op, const std::string& value);

JNew MatchedObject(const Path& steps, std::size_t from, Op op, const std::string& value) {
  JNew obj;
  obj.kind = '{';
  obj.AddMember(steps[from].MatchKey, JString(steps[from].MatchValue));
  if (from + 1 < steps.size()) obj.AddMember(steps[from + 1].Name, ValueFor(steps, from + 1, op, value));
  return obj;
}

JNew ValueFor(const Path& steps, std::size_t from, Op op, const std::string& value) {
  if (steps[from].HasMatch()) {
    JNew arr;
    arr.kind = '[';
    arr.elems.push_back(MatchedObject(steps, from, op, value));
    return arr;
  }
  if (from + 1 == steps.size()) {
    if (op == Op::kSet) return JString(value);
    if (op == Op::kAppend) {
      JNew arr;
      arr.kind = '[';
      arr.elems.push_back(JString(value));
      return arr;
    }
    JNew obj;
    obj.kind = '{';
    return obj;
  }
  JNew obj;
  obj.kind = '{';
  obj.AddMember(steps[from + 1].Name, ValueFor(steps, from + 1, op, value));
  return obj;
}

struct Layout {
  std::string nl, unit, sep;
};

void Render(const JNew& v, const std::string& indent, const Layout& l, std::string& out) {
  if (v.kind == '"') {
    out += EncodeString(v.str);
    return;
  }
  if (v.kind == '[') {
    if (v.elems.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.elems.size(); ++i) {
      if (i > 0) out += ',';
      out += l.nl + indent + l.unit;
      Render(v.elems[i], indent + l.unit, l, out);
    }
    out += l.nl + indent + ']';
    return;
  }
  if (v.members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (i > 0) out += ',';
    out += l.nl + indent + l.unit + EncodeString(v.names[i]) + l.sep;
    Render(v.members[i], indent + l.unit, l, out);
  }
  out += l.nl + indent + '}';
}

// A string token's decoded text equals s; most tokens hold no escape and
// are compared as they are.
bool TokenIs(std::string_view token, std::string_view s) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == s;
  return DecodeString(token) == s;
}

// The nodes of a file with the text they describe.
class Nodes {
 public:
  Nodes(std::string_view src, const JTree& tree) : src_(src), t_(tree) {}

  const JNode& at(uint32_t i) const { return t_.nodes[i]; }
  const JNode& Root() const { return t_.nodes[t_.root]; }
  std::string_view Text(const JNode& n) const { return src_.substr(n.start, n.end - n.start); }
  char Kind(const JNode& n) const { return json_internal::KindOf(src_, n); }
  // A member's name token, quotes included.
  std::string_view Key(const JNode& n) const { return src_.substr(n.key_start, KeyEnd(n) - n.key_start); }
  std::size_t KeyEnd(const JNode& n) const {
    std::size_t i = n.key_start + 1;
    while (src_[i] != '"') i += src_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  uint32_t Count(const JNode& c) const {
    uint32_t n = 0;
    for (uint32_t i = c.first; i != JNode::kNone; i = t_.nodes[i].next) ++n;
    return n;
  }
  // The n-th item of a container (counted from 0).
  uint32_t Item(const JNode& c, uint32_t n) const {
    uint32_t i = c.first;
    while (n-- > 0) i = t_.nodes[i].next;
    return i;
  }
  // Where an item starts: a member at its name.
  std::size_t ItemStart(const JNode& c, const JNode& item) const {
    return Kind(c) == '{' ? item.key_start : item.start;
  }
  bool ObjectHas(const JNode& n, const std::string& key, const std::string& value) const {
    if (Kind(n) != '{') return false;
    for (uint32_t i = n.first; i != JNode::kNone; i = t_.nodes[i].next) {
      const JNode& m = t_.nodes[i];
      if (Kind(m) == '"' && TokenIs(Key(m), key) && TokenIs(Text(m), value)) return true;
    }
    return false;
  }

 private:
  std::string_view src_;
  const JTree& t_;
};

class Editor {
 public:
  explicit Editor(const JSONDoc& doc) : src_(doc.src), n_(doc.src, doc.tree), root_(n_.Root()) {}

  bool Pretty() const {
    if (root_.first == JNode::kNone) return src_.find('\n') != std::string_view::npos;
    return n_.Text(root_).find('\n') != std::string_view::npos;
  }

  Layout LayoutFor(bool pretty) const {
    Layout l;
    if (pretty) {
      l.nl = std::string(internal::XJNewline(src_));
      l.unit = IndentUnit();
      l.sep = ": ";
    } else {
      l.sep = ":";
    }
    if (n_.Kind(root_) == '{' && root_.first != JNode::kNone) {
      const JNode& m = n_.at(root_.first);
      std::size_t key_end = n_.KeyEnd(m);
      l.sep = std::string(src_.substr(key_end, m.start - key_end));
    }
    return l;
  }

  std::string IndentUnit() const {
    // Depth-first, items in document order.
    std::vector<std::pair<const JNode*, uint32_t>> work{{&root_, root_.first}};
    while (!work.empty()) {
      auto& [c, i] = work.back();
      if (i == JNode::kNone) {
        work.pop_back();
        continue;
      }
      const JNode* container = c;
      const JNode& item = n_.at(i);
      i = item.next;
      std::string_view item_blanks;
      if (internal::XJOwnLineIndent(src_, n_.ItemStart(*container, item), &item_blanks)) {
        std::string_view outer = internal::XJLeadingIndent(src_, container->start);
        if (item_blanks.size() > outer.size() && item_blanks.starts_with(outer)) {
          return std::string(item_blanks.substr(outer.size()));
        }
      }
      if (n_.Kind(item) == '{' || n_.Kind(item) == '[') work.emplace_back(&item, item.first);
    }
    return "\t";
  }

  // The bytes in front of item, the container's item after prev (none for the first).
  std::string_view SeparatorBefore(const JNode& c, const JNode* prev, const JNode& item) const {
    std::size_t from = prev == nullptr ? c.start + 1 : src_.find(',', prev->end) + 1;
    std::size_t to = n_.ItemStart(c, item);
    return src_.substr(from, to - from);
  }

  // The text after inserting an item (a member when name is given) into c.
  std::string Insert(const JNode& c, const std::string* name, const JNew& value) const {
    uint32_t count = n_.Count(c);
    if (count == 0) return InsertIntoEmpty(c, name, value);
    const JNode* prev = count >= 2 ? &n_.at(n_.Item(c, count - 2)) : nullptr;
    const JNode& last = prev == nullptr ? n_.at(c.first) : n_.at(prev->next);
    std::string_view sep = SeparatorBefore(c, prev, last);
    Layout l = LayoutFor(sep.find('\n') != std::string_view::npos);
    std::size_t last_nl = sep.rfind('\n');
    std::string indent(last_nl == std::string_view::npos ? std::string_view() : sep.substr(last_nl + 1));
    std::string text = ",";
    text += sep;
    if (name != nullptr) text += EncodeString(*name) + l.sep;
    Render(value, indent, l, text);
    return Splice(last.end, last.end, text);
  }

  std::string InsertIntoEmpty(const JNode& c, const std::string* name, const JNew& value) const {
    bool pretty = Pretty();
    Layout l = LayoutFor(pretty);
    std::string inner, lead;
    if (pretty) {
      lead = std::string(internal::XJLeadingIndent(src_, c.start));
      inner = lead + l.unit;
    }
    std::string item;
    if (name != nullptr) item += EncodeString(*name) + l.sep;
    Render(value, inner, l, item);
    std::string text = pretty ? l.nl + inner + item + l.nl + lead : item;
    return Splice(c.start + 1, c.end - 1, text);
  }

  // Removes the item of c that follows prev (none: the first item).
  std::string RemoveItem(const JNode& c, const JNode* prev, const JNode& item) const {
    if (n_.Count(c) == 1) return Splice(c.start + 1, c.end - 1, "");
    if (prev == nullptr) return Splice(n_.ItemStart(c, item), n_.ItemStart(c, n_.at(item.next)), "");
    return Splice(prev->end, item.end, "");
  }

  std::string Splice(std::size_t start, std::size_t end, std::string_view text) const {
    std::string out;
    out.reserve(src_.size() + text.size());
    out.append(src_.substr(0, start));
    out.append(text);
    out.append(src_.substr(end));
    return out;
  }

 private:
  std::string_view src_;
  Nodes n_;
  const JNode& root_;
};

struct Walked {
  const JNode* node = nullptr;
  const JNode* container = nullptr;
  const JNode* prev = nullptr;  // the item before node in its container
  std::size_t resolved = 0;
  bool no_match = false;
};

std::string PathUpTo(const Path& p, std::size_t n) { return String(Path(p.begin(), p.begin() + n)); }

base::Result<Walked> Walk(const Nodes& t, const Path& steps) {
  Walked w;
  w.node = &t.Root();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (t.Kind(*w.node) != '{') {
      return base::Errorf("%s is not a JSON object, so tav cannot go below it; edit the file by hand",
                          PathUpTo(steps, i));
    }
    const JNode* found = nullptr;
    const JNode* found_prev = nullptr;
    const JNode* prev = nullptr;
    int count = 0;
    for (uint32_t k = w.node->first; k != JNode::kNone; k = t.at(k).next) {
      const JNode& m = t.at(k);
      if (TokenIs(t.Key(m), step.Name)) {
        ++count;
        found = &m;
        found_prev = prev;
      }
      prev = &m;
    }
    if (count >= 2) {
      return base::Errorf("%s is set more than once; tav will not guess which one to edit", PathUpTo(steps, i + 1));
    }
    if (count == 0) {
      w.resolved = i;
      return w;
    }
    const JNode& val = *found;
    if (!step.HasMatch()) {
      w.container = w.node;
      w.prev = found_prev;
      w.node = &val;
      continue;
    }
    if (t.Kind(val) != '[')
      return base::Errorf("%s is not a JSON array; edit the file by hand", PathUpTo(steps, i + 1));
    const JNode* match = nullptr;
    const JNode* match_prev = nullptr;
    prev = nullptr;
    int matches = 0;
    for (uint32_t k = val.first; k != JNode::kNone; k = t.at(k).next) {
      const JNode& e = t.at(k);
      if (t.ObjectHas(e, step.MatchKey, step.MatchValue)) {
        ++matches;
        match = &e;
        match_prev = prev;
      }
      prev = &e;
    }
    if (matches >= 2) {
      return base::Errorf("%s matches more than one element; tav will not guess which one to edit",
                          PathUpTo(steps, i + 1));
    }
    if (matches == 0) {
      w.node = &val;
      w.resolved = i;
      w.no_match = true;
      return w;
    }
    w.container = &val;
    w.prev = match_prev;
    w.node = match;
  }
  w.resolved = steps.size();
  return w;
}

// The new text after one mutation.
base::Result<std::string> ApplyOne(const JSONDoc& doc, const Mutation& m) {
  const Path& steps = m.Path;
  if (!doc.HasRoot()) {
    if (m.Op == Op::kRemove) return doc.src;
    JNew top;
    top.kind = '{';
    top.AddMember(steps[0].Name, ValueFor(steps, 0, m.Op, m.Value));
    Layout l{std::string(internal::XJNewline(doc.src)), "\t", ": "};
    std::string out;
    Render(top, "", l, out);
    out += l.nl;
    return out;
  }
  Nodes t(doc.src, doc.tree);
  const JNode& root = t.Root();
  if (t.Kind(root) != '{') return base::Errorf("the top-level JSON value is not an object; edit the file by hand");
  auto walked = Walk(t, steps);
  if (!walked.ok()) return walked.error();
  const Walked& w = *walked;
  Editor ed(doc);
  if (w.resolved < steps.size()) {
    if (m.Op == Op::kRemove) return doc.src;
    if (w.no_match) return ed.Insert(*w.node, nullptr, MatchedObject(steps, w.resolved, m.Op, m.Value));
    return ed.Insert(*w.node, &steps[w.resolved].Name, ValueFor(steps, w.resolved, m.Op, m.Value));
  }
  const JNode& n = *w.node;
  switch (m.Op) {
    case Op::kRemove: return ed.RemoveItem(*w.container, w.prev, n);
    case Op::kEnsure: return doc.src;
    case Op::kAppend: {
      if (t.Kind(n) != '[') return base::Errorf("the value at the path is not an array; edit the file by hand");
      for (uint32_t k = n.first; k != JNode::kNone; k = t.at(k).next) {
        const JNode& e = t.at(k);
        if (t.Kind(e) == '"' && TokenIs(t.Text(e), m.Value)) return doc.src;
      }
      return ed.Insert(n, nullptr, JString(m.Value));
    }
    case Op::kSet: {
      if (t.Kind(n) == '{' || t.Kind(n) == '[') {
        return base::Errorf(
            "the value at the path is an object or an array, so tav will not replace it; edit the file by hand");
      }
      if (t.Kind(n) == 'v' && doc.src[n.start] != 'n') {
        return base::Errorf(
            "the value at the path is not a string (a number or a boolean), so tav will not replace it; edit the file "
            "by hand");
      }
      if (t.Kind(n) == '"' && TokenIs(t.Text(n), m.Value)) return doc.src;
      return ed.Splice(n.start, n.end, EncodeString(m.Value));
    }
    default: return base::Errorf("unknown operation");
  }
}

base::Error CheckMutation(const Mutation& m) {
  if (!base::utf8::Valid(m.Value)) return base::Errorf("the value is not valid UTF-8");
  for (const Step& s : m.Path) {
    if (!base::utf8::Valid(s.Name) || !base::utf8::Valid(s.MatchKey) || !base::utf8::Valid(s.MatchValue)) {
      return base::Errorf("the path is not valid UTF-8");
    }
  }
  if ((m.Op == Op::kSet || m.Op == Op::kAppend) && !m.Path.empty() && m.Path.back().HasMatch()) {
    return base::Errorf("the last step of %s cannot have a match", String(m.Op));
  }
  return {};
}

// Each changed step reads its text again: the next step edits that reading.
class JSONEdit : public TextEdit {
 public:
  explicit JSONEdit(JSONDoc& doc) : doc_(doc) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = CheckMutation(m)) return err;
    auto next = ApplyOne(doc_, m);
    if (!next.ok()) return next.error();
    if (*next == doc_.src) return {};
    // The old text and tree go before the new tree is built.
    doc_.tree = JTree{};
    doc_.src = std::move(*next);
    auto tree = json_internal::ParseBody(doc_.src);
    if (!tree.ok()) return ErrUnreadableStep(tree.error());
    doc_.tree = std::move(*tree);
    return {};
  }

 private:
  JSONDoc& doc_;
};

class JSONDriver : public TextDriver<JSONDoc> {
 public:
  JSONDriver() : TextDriver("a JSON document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto doc = std::make_shared<JSONDoc>();
    if (bytes.starts_with(kUTF8BOM)) {
      doc->bom = true;
      bytes.remove_prefix(kUTF8BOM.size());
    }
    auto tree = json_internal::ParseBody(bytes);
    if (!tree.ok()) return tree.error();
    doc->src = std::string(bytes);
    doc->tree = std::move(*tree);
    return std::shared_ptr<Document>(doc);
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(JSONDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<JSONEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewJSONDriver() { return std::make_shared<JSONDriver>(); }

}  // namespace tav::mergefile
