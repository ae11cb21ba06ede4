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
  explicit Parser(std::string_view src) : src_(src) {}

  // Whether the text, though well formed, holds what JSON readers refuse: a
  // surrogate escape without its pair, or a number beyond a double's range.
  bool Refused() const { return refused_; }

  base::Result<JNode> Top() {
    JNode node;
    if (base::Error err = Value(node)) return err;
    SkipWS();
    if (pos_ < src_.size()) return Fail("content after the top-level value");
    return node;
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

  base::Error Value(JNode& node) {
    SkipWS();
    if (pos_ >= src_.size()) return Fail("unexpected end of file");
    char c = src_[pos_];
    if (c == '"') return Str(node);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(node);
    if (c == '[') return Array(node);
    if (c == '{') return Object(node);
    if (c == 't') return Literal(node, "true");
    if (c == 'f') return Literal(node, "false");
    if (c == 'n') return Literal(node, "null");
    return Fail("unexpected character");
  }

  base::Error Str(JNode& node) {
    node.kind = '"';
    node.start = pos_;
    ++pos_;
    while (true) {
      if (pos_ >= src_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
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
    node.end = pos_;
    return {};
  }

  base::Error Literal(JNode& node, std::string_view word) {
    if (src_.substr(pos_, word.size()) != word) return Fail("unexpected word");
    node.kind = 'v';
    node.start = pos_;
    pos_ += word.size();
    node.end = pos_;
    return {};
  }

  bool Digit() const { return pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9'; }

  base::Error Number(JNode& node) {
    node.kind = 'v';
    node.start = pos_;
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
    node.end = pos_;
    if (!FitsDouble(src_.substr(node.start, node.end - node.start))) refused_ = true;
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

  base::Error Object(JNode& node) {
    if (base::Error err = Enter()) return err;
    node.kind = '{';
    node.start = pos_;
    ++pos_;
    SkipWS();
    if (pos_ < src_.size() && src_[pos_] == '}') {
      ++pos_;
      node.end = pos_;
      --depth_;
      return {};
    }
    while (true) {
      SkipWS();
      if (pos_ >= src_.size() || src_[pos_] != '"') return Fail("expected an object key");
      JMember m;
      JNode key;
      if (base::Error err = Str(key)) return err;
      m.key_start = key.start;
      m.key_end = key.end;
      m.key = DecodeString(src_.substr(key.start, key.end - key.start));
      SkipWS();
      if (pos_ >= src_.size() || src_[pos_] != ':') return Fail("expected ':' after an object key");
      ++pos_;
      if (base::Error err = Value(m.val)) return err;
      node.members.push_back(std::move(m));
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
    node.end = pos_;
    --depth_;
    return {};
  }

  base::Error Array(JNode& node) {
    if (base::Error err = Enter()) return err;
    node.kind = '[';
    node.start = pos_;
    ++pos_;
    SkipWS();
    if (pos_ < src_.size() && src_[pos_] == ']') {
      ++pos_;
      node.end = pos_;
      --depth_;
      return {};
    }
    while (true) {
      JNode elem;
      if (base::Error err = Value(elem)) return err;
      node.elems.push_back(std::move(elem));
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
    node.end = pos_;
    --depth_;
    return {};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool refused_ = false;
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

base::Result<std::optional<JNode>> ParseBody(std::string_view src) {
  bool blank = true;
  for (char c : src) {
    if (!IsWS(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return std::optional<JNode>();
  if (!base::utf8::Valid(src)) return base::Errorf("the file is not valid UTF-8; fix it and run again");
  Parser parser(src);
  auto root = parser.Top();
  if (!root.ok()) return root.error();
  if (parser.Refused()) return base::Errorf("the file is not valid JSON; fix it and run again");
  return std::optional<JNode>(std::move(*root));
}

}  // namespace json_internal

namespace {

using json_internal::DecodeString;
using json_internal::EncodeString;
using json_internal::JMember;
using json_internal::JNode;

struct JSONDoc : Document {
  bool bom = false;
  std::string src;
  std::optional<JNode> root;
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

bool ObjectHas(std::string_view src, const JNode& n, const std::string& key, const std::string& value) {
  if (n.kind != '{') return false;
  for (const JMember& m : n.members) {
    if (m.key == key && m.val.kind == '"' && DecodeString(src.substr(m.val.start, m.val.end - m.val.start)) == value) {
      return true;
    }
  }
  return false;
}

std::size_t ItemStart(const JNode& container, std::size_t i) {
  return container.kind == '{' ? container.members[i].key_start : container.elems[i].start;
}
std::size_t ItemEnd(const JNode& container, std::size_t i) {
  return container.kind == '{' ? container.members[i].val.end : container.elems[i].end;
}
std::size_t ItemCount(const JNode& container) {
  return container.kind == '{' ? container.members.size() : container.elems.size();
}

class Editor {
 public:
  explicit Editor(const JSONDoc& doc) : src_(doc.src), root_(*doc.root) {}

  bool Pretty() const {
    if (ItemCount(root_) == 0) return src_.find('\n') != std::string_view::npos;
    return src_.substr(root_.start, root_.end - root_.start).find('\n') != std::string_view::npos;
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
    if (root_.kind == '{' && !root_.members.empty()) {
      const JMember& m = root_.members[0];
      l.sep = std::string(src_.substr(m.key_end, m.val.start - m.key_end));
    }
    return l;
  }

  std::string IndentUnit() const {
    // Depth-first, items in document order.
    std::vector<std::pair<const JNode*, std::size_t>> work{{&root_, 0}};
    while (!work.empty()) {
      auto& [c, i] = work.back();
      if (i >= ItemCount(*c)) {
        work.pop_back();
        continue;
      }
      std::size_t idx = i++;
      const JNode* container = c;
      std::string_view item_blanks;
      if (internal::XJOwnLineIndent(src_, ItemStart(*container, idx), &item_blanks)) {
        std::string_view outer = internal::XJLeadingIndent(src_, container->start);
        if (item_blanks.size() > outer.size() && item_blanks.starts_with(outer)) {
          return std::string(item_blanks.substr(outer.size()));
        }
      }
      const JNode& child = container->kind == '{' ? container->members[idx].val : container->elems[idx];
      if (child.kind == '{' || child.kind == '[') work.emplace_back(&child, 0);
    }
    return "\t";
  }

  std::string_view SeparatorBefore(const JNode& c, std::size_t i) const {
    std::size_t from;
    if (i == 0) {
      from = c.start + 1;
    } else {
      from = src_.find(',', ItemEnd(c, i - 1)) + 1;
    }
    std::size_t to = ItemStart(c, i);
    return src_.substr(from, to - from);
  }

  // The text after inserting an item (a member when name is given) into c.
  std::string Insert(const JNode& c, const std::string* name, const JNew& value) const {
    std::size_t n = ItemCount(c);
    if (n == 0) return InsertIntoEmpty(c, name, value);
    std::string_view sep = SeparatorBefore(c, n - 1);
    Layout l = LayoutFor(sep.find('\n') != std::string_view::npos);
    std::size_t last_nl = sep.rfind('\n');
    std::string indent(last_nl == std::string_view::npos ? std::string_view() : sep.substr(last_nl + 1));
    std::string text = ",";
    text += sep;
    if (name != nullptr) text += EncodeString(*name) + l.sep;
    Render(value, indent, l, text);
    std::size_t at = ItemEnd(c, n - 1);
    return Splice(at, at, text);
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

  std::string RemoveItem(const JNode& c, std::size_t i) const {
    std::size_t n = ItemCount(c);
    if (n == 1) return Splice(c.start + 1, c.end - 1, "");
    if (i == 0) return Splice(ItemStart(c, 0), ItemStart(c, 1), "");
    return Splice(ItemEnd(c, i - 1), ItemEnd(c, i), "");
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
  const JNode& root_;
};

struct Walked {
  const JNode* node = nullptr;
  const JNode* container = nullptr;
  std::size_t pos = 0;
  std::size_t resolved = 0;
  bool no_match = false;
};

std::string PathUpTo(const Path& p, std::size_t n) { return String(Path(p.begin(), p.begin() + n)); }

base::Result<Walked> Walk(std::string_view src, const JNode& root, const Path& steps) {
  Walked w;
  w.node = &root;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (w.node->kind != '{') {
      return base::Errorf("%s is not a JSON object, so tav cannot go below it; edit the file by hand",
                          PathUpTo(steps, i));
    }
    std::ptrdiff_t found = -1;
    int count = 0;
    for (std::size_t k = 0; k < w.node->members.size(); ++k) {
      if (w.node->members[k].key == step.Name) {
        ++count;
        found = static_cast<std::ptrdiff_t>(k);
      }
    }
    if (count >= 2) {
      return base::Errorf("%s is set more than once; tav will not guess which one to edit", PathUpTo(steps, i + 1));
    }
    if (count == 0) {
      w.resolved = i;
      return w;
    }
    const JNode& val = w.node->members[static_cast<std::size_t>(found)].val;
    if (!step.HasMatch()) {
      w.container = w.node;
      w.pos = static_cast<std::size_t>(found);
      w.node = &val;
      continue;
    }
    if (val.kind != '[') return base::Errorf("%s is not a JSON array; edit the file by hand", PathUpTo(steps, i + 1));
    std::ptrdiff_t match = -1;
    int matches = 0;
    for (std::size_t k = 0; k < val.elems.size(); ++k) {
      if (ObjectHas(src, val.elems[k], step.MatchKey, step.MatchValue)) {
        ++matches;
        match = static_cast<std::ptrdiff_t>(k);
      }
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
    w.pos = static_cast<std::size_t>(match);
    w.node = &val.elems[static_cast<std::size_t>(match)];
  }
  w.resolved = steps.size();
  return w;
}

// The new text after one mutation.
base::Result<std::string> ApplyOne(const JSONDoc& doc, const Mutation& m) {
  const Path& steps = m.Path;
  if (!doc.root) {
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
  const JNode& root = *doc.root;
  if (root.kind != '{') return base::Errorf("the top-level JSON value is not an object; edit the file by hand");
  auto walked = Walk(doc.src, root, steps);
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
    case Op::kRemove: return ed.RemoveItem(*w.container, w.pos);
    case Op::kEnsure: return doc.src;
    case Op::kAppend: {
      if (n.kind != '[') return base::Errorf("the value at the path is not an array; edit the file by hand");
      for (const JNode& e : n.elems) {
        if (e.kind == '"' && DecodeString(std::string_view(doc.src).substr(e.start, e.end - e.start)) == m.Value) {
          return doc.src;
        }
      }
      return ed.Insert(n, nullptr, JString(m.Value));
    }
    case Op::kSet: {
      if (n.kind == '{' || n.kind == '[') {
        return base::Errorf(
            "the value at the path is an object or an array, so tav will not replace it; edit the file by hand");
      }
      if (n.kind == 'v' && doc.src[n.start] != 'n') {
        return base::Errorf(
            "the value at the path is not a string (a number or a boolean), so tav will not replace it; edit the file "
            "by hand");
      }
      if (n.kind == '"' && DecodeString(std::string_view(doc.src).substr(n.start, n.end - n.start)) == m.Value) {
        return doc.src;
      }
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

class JSONDriver : public Driver {
 public:
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto doc = std::make_shared<JSONDoc>();
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      doc->bom = true;
      bytes.remove_prefix(3);
    }
    auto root = json_internal::ParseBody(bytes);
    if (!root.ok()) return root.error();
    doc->src = std::string(bytes);
    doc->root = std::move(*root);
    return std::shared_ptr<Document>(doc);
  }
  base::Result<std::string> Serialize(const Document& doc) const override {
    auto* d = dynamic_cast<const JSONDoc*>(&doc);
    if (d == nullptr) return base::Errorf("internal error: not a JSON document");
    return d->bom ? "\xEF\xBB\xBF" + d->src : d->src;
  }
  base::Result<std::shared_ptr<Document>> Apply(std::shared_ptr<Document> doc,
                                                const std::vector<Mutation>& mutations) const override {
    auto* d = dynamic_cast<JSONDoc*>(doc.get());
    if (d == nullptr) return base::Errorf("internal error: not a JSON document");
    for (const Mutation& m : mutations) {
      if (base::Error err = CheckMutation(m)) return base::Errorf("%s: %w", m.String(), err);
      auto next = ApplyOne(*d, m);
      if (!next.ok()) return base::Errorf("%s: %w", m.String(), next.error());
      if (*next == d->src) continue;
      auto root = json_internal::ParseBody(*next);
      if (!root.ok()) {
        return base::Errorf(
            "%s: internal error, the edit produced a document that cannot be parsed again (%w); nothing was "
            "written, please report this",
            m.String(), root.error());
      }
      d->src = std::move(*next);
      d->root = std::move(*root);
    }
    return doc;
  }
};

}  // namespace

std::shared_ptr<const Driver> NewJSONDriver() { return std::make_shared<JSONDriver>(); }

}  // namespace tav::mergefile
