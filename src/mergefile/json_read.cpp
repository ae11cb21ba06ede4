// The position-keeping reader of JSON files, and the string codec.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"

#include "json/read.h"
#include "json/write.h"
#include "mergefile/json_internal.h"
#include "mergefile/splice.h"

namespace tav::mergefile {

namespace json_internal {

namespace {

constexpr int kMaxDepth = 512;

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
  // depth: the containers around the text read.
  explicit Parser(std::string_view src, int depth = 0) : src_(src), depth_(depth) {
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
    while (pos_ < src_.size() && json::IsSpace(src_[pos_])) ++pos_;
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
            if (base::HexDigit(src_[pos_ + k]) < 0) return Fail("invalid \\u escape");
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
      int h = i + k < src_.size() ? base::HexDigit(src_[i + k]) : -1;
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
  int depth_;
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
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(base::HexDigit(s[i + k]));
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
  std::string out;
  out.reserve(s.size() + 2);
  json::AppendString(out, s, /*escape_html=*/false, /*raw_c1=*/true);
  return out;
}

base::Result<JTree> ParseBody(std::string_view src) {
  bool blank = true;
  for (char c : src) {
    if (!json::IsSpace(c)) {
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

void Change(std::string& src, const JChange& change) { SpliceInPlace(src, change.start, change.end, change.text); }

namespace {

// The container that holds the change read again on its own, at the depth
// it sits at, when it holds at most half of the tree: a larger one costs a
// reading of the whole text, which drops the old tree first.
bool ReadWithin(JTree& tree, std::string_view src, const JChange& change) {
  std::vector<JNode>& nodes = tree.nodes;
  const uint32_t ci = change.within;
  if (ci >= nodes.size()) return false;
  const JNode c = nodes[ci];
  if (KindOf(src, c) != '{' && KindOf(src, c) != '[') return false;
  if (!(c.start < change.start && change.end < c.end)) return false;
  // Its nodes: those after it that start before it ends.
  auto ce = static_cast<uint32_t>(ci + 1);
  while (ce < nodes.size() && nodes[ce].start < c.end) ++ce;
  if (ce - ci > nodes.size() / 2) return false;
  // The nodes before it that end after it hold it.
  int depth = 0;
  for (uint32_t i = 0; i < ci; ++i) depth += nodes[i].end > c.end;
  // Modulo 2^32, as the positions and indices are kept.
  const auto delta = static_cast<uint32_t>(change.text.size() - (change.end - change.start));
  std::string_view text = src.substr(c.start, c.end + delta - c.start);
  if (!base::utf8::Valid(text)) return false;
  Parser parser(text, depth);
  auto sub = parser.Top();
  if (!sub.ok() || parser.Refused() || sub->root != 0) return false;
  const auto count = static_cast<uint32_t>(sub->nodes.size());
  const uint32_t moved = count - (ce - ci);
  // The rest of the tree moves along: positions past the container, and
  // indices past its nodes.
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (i == ci) {
      i = ce - 1;
      continue;
    }
    JNode& n = nodes[i];
    if (n.start >= c.end) n.start += delta;
    if (n.end >= c.end) n.end += delta;
    if (n.key_start >= c.end) n.key_start += delta;
    if (n.first != JNode::kNone && n.first >= ce) n.first += moved;
    if (n.next != JNode::kNone && n.next >= ce) n.next += moved;
  }
  // The container's new nodes in place of its old ones; it keeps its name
  // and its place among its siblings.
  for (JNode& n : sub->nodes) {
    n.start += c.start;
    n.end += c.start;
    if (n.key_start != 0) n.key_start += c.start;  // only members have one
    if (n.first != JNode::kNone) n.first += ci;
    if (n.next != JNode::kNone) n.next += ci;
  }
  sub->nodes[0].key_start = c.key_start;
  sub->nodes[0].next = c.next == JNode::kNone ? JNode::kNone : c.next + moved;
  if (count > ce - ci) {
    nodes.insert(nodes.begin() + ce, count - (ce - ci), JNode{});
  } else {
    nodes.erase(nodes.begin() + ci + count, nodes.begin() + ce);
  }
  std::copy(sub->nodes.begin(), sub->nodes.end(), nodes.begin() + ci);
  return true;
}

}  // namespace

bool ReadAgain(JTree& tree, std::string_view src, const JChange& change) {
  if (change.within != JNode::kNone) return ReadWithin(tree, src, change);
  if (change.scalar == JNode::kNone || change.scalar >= tree.nodes.size()) return false;
  JNode& scalar = tree.nodes[change.scalar];
  if (scalar.start != change.start || scalar.end != change.end || scalar.first != JNode::kNone) return false;
  // The new token, read on its own, is one string. What follows it is what
  // followed the old token, which ended a value the same way.
  std::string_view token = src.substr(change.start, change.text.size());
  if (token.empty() || token.front() != '"') return false;
  auto alone = ParseBody(token);
  if (!alone.ok() || alone->nodes.size() != 1 || alone->nodes[0].end != token.size()) return false;
  // Every position past the old token moves by the change in length
  // (modulo 2^32, as the positions are kept).
  const auto old_end = static_cast<uint32_t>(change.end);
  const auto delta = static_cast<uint32_t>(change.text.size() - (change.end - change.start));
  for (JNode& n : tree.nodes) {
    if (n.start >= old_end) n.start += delta;
    if (n.end >= old_end) n.end += delta;
    if (n.key_start >= old_end) n.key_start += delta;
  }
  return true;
}

}  // namespace json_internal

}  // namespace tav::mergefile
