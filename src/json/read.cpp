#include "json/read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace tav::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A byte as Go's JSON scanner quotes it in its messages: 'x', '\n', '"'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  base::utf8::AppendRune(rune, c);
  std::string q = base::Sprintf("%q", rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

base::Error SyntaxError(unsigned char c, std::string_view context) {
  return base::Error::New("invalid character " + QuoteChar(c) + " " + std::string(context));
}

base::Error EndError() { return base::Error::New("unexpected end of JSON input"); }

// The checker: one pass over the text with an explicit stack, so deep
// nesting costs no native stack.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  base::Error Run() {
    if (base::Error err = Value()) return err;
    for (;;) {
      SkipSpace();
      if (stack_.empty()) {
        if (pos_ < s_.size()) return SyntaxError(s_[pos_], "after top-level value");
        return {};
      }
      if (pos_ >= s_.size()) return EndError();
      char c = s_[pos_];
      if (stack_.back() == '{') {
        if (c == ',') {
          ++pos_;
          if (base::Error err = Key()) return err;
          if (base::Error err = Value()) return err;
        } else if (c == '}') {
          ++pos_;
          stack_.pop_back();
        } else {
          return SyntaxError(c, "after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++pos_;
          if (base::Error err = Value()) return err;
        } else if (c == ']') {
          ++pos_;
          stack_.pop_back();
        } else {
          return SyntaxError(c, "after array element");
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  base::Error Push(char open) {
    if (stack_.size() >= kMaxDepth) return base::Error::New("exceeded max depth");
    stack_.push_back(open);
    ++pos_;
    return {};
  }

  // A key, its colon and nothing more; the value follows.
  base::Error Key() {
    SkipSpace();
    if (pos_ >= s_.size()) return EndError();
    if (s_[pos_] != '"') return SyntaxError(s_[pos_], "looking for beginning of object key string");
    if (base::Error err = String()) return err;
    SkipSpace();
    if (pos_ >= s_.size()) return EndError();
    if (s_[pos_] != ':') return SyntaxError(s_[pos_], "after object key");
    ++pos_;
    return {};
  }

  // A scalar, or the opening of a container (with its first key or its
  // end); the rest of a container is read by Run.
  base::Error Value() {
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return EndError();
      char c = s_[pos_];
      switch (c) {
        case '{':
          if (base::Error err = Push('{')) return err;
          SkipSpace();
          if (pos_ >= s_.size()) return EndError();
          if (s_[pos_] == '}') {
            ++pos_;
            stack_.pop_back();
            return {};
          }
          if (base::Error err = Key()) return err;
          continue;  // the member's value
        case '[':
          if (base::Error err = Push('[')) return err;
          SkipSpace();
          if (pos_ >= s_.size()) return EndError();
          if (s_[pos_] == ']') {
            ++pos_;
            stack_.pop_back();
            return {};
          }
          continue;  // the first element
        case '"': return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default:
          if (c == '-' || IsDigit(c)) return Number();
          return SyntaxError(c, "looking for beginning of value");
      }
    }
  }

  base::Error Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return EndError();
      if (s_[pos_] != word[i]) {
        return SyntaxError(s_[pos_], base::Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[i])));
      }
    }
    return {};
  }

  base::Error String() {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return EndError();
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return SyntaxError(c, "in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return EndError();
      c = s_[pos_];
      if (c == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= s_.size()) return EndError();
          if (!IsHex(s_[pos_])) return SyntaxError(s_[pos_], "in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
        return SyntaxError(c, "in string escape code");
      }
      ++pos_;
    }
  }

  base::Error Number() {
    auto digits = [&] {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    };
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return EndError();
      if (!IsDigit(s_[pos_])) return SyntaxError(s_[pos_], "in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return EndError();
      if (!IsDigit(s_[pos_])) return SyntaxError(s_[pos_], "after decimal point in numeric literal");
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return EndError();
      if (!IsDigit(s_[pos_])) return SyntaxError(s_[pos_], "in exponent of numeric literal");
      digits();
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<char> stack_;
};

// The end of the string token that starts at pos (a checked text).
size_t SkipString(std::string_view s, size_t pos) {
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\') {
      ++pos;
    } else if (s[pos] == '"') {
      return pos + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at pos (a checked text).
size_t SkipValue(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos < s.size()) {
      char d = s[pos];
      if (d == '"') {
        pos = SkipString(s, pos);
        continue;
      }
      ++pos;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return pos;
      }
    }
    return pos;
  }
  while (pos < s.size() && !IsSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos;
}

size_t SkipSpaceAt(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// The text of a checked string token (quotes included): escapes resolved,
// invalid UTF-8 and unpaired surrogates as U+FFFD, as Go reads them.
std::string Unquote(std::string_view token) {
  std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(s.size());
  auto u4 = [&](size_t at) -> int32_t {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int32_t r = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      if (!IsHex(s[i])) return -1;
      r = r * 16 + HexValue(s[i]);
    }
    return r;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80 && c != '\\') {
      // A run of plain ASCII is copied at once.
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80 && s[end] != '\\') ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c != '\\') {
      auto d = base::utf8::DecodeRune(s.substr(i));
      if (d.rune == base::utf8::kRuneError && d.size == 1) {
        base::utf8::AppendRune(out, base::utf8::kRuneError);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    char e = s[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int32_t r = u4(i);
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
          int32_t r2 = u4(i);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            base::utf8::AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)));
            i += 6;
          } else {
            base::utf8::AppendRune(out, base::utf8::kRuneError);
          }
        } else {
          base::utf8::AppendRune(out, static_cast<char32_t>(r));
        }
        continue;
      }
      default: out.push_back(e); break;  // " \ /
    }
    i += 2;
  }
  return out;
}

bool IsWholeNumberText(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Value Value::FromChecked(std::string_view raw) {
  Value v;
  v.raw_ = raw;
  switch (raw.empty() ? 'n' : raw.front()) {
    case 'n': v.kind_ = Kind::kNull; break;
    case 't':
    case 'f': v.kind_ = Kind::kBool; break;
    case '"': v.kind_ = Kind::kString; break;
    case '[': v.kind_ = Kind::kArray; break;
    case '{': v.kind_ = Kind::kObject; break;
    default: v.kind_ = Kind::kNumber; break;
  }
  return v;
}

std::optional<std::string> Value::String() const {
  if (kind_ != Kind::kString) return std::nullopt;
  return Unquote(raw_);
}

std::optional<bool> Value::Bool() const {
  if (kind_ != Kind::kBool) return std::nullopt;
  return raw_ == "true";
}

std::optional<int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const char* first = raw_.data();
  const char* last = raw_.data() + raw_.size();
  bool negative = raw_.front() == '-';
  if (IsWholeNumberText(raw_)) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc::result_out_of_range) return negative ? kMin : kMax;
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return n;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double is a fraction; too large is a whole number
    // beyond any range.
    bool tiny = raw_.find("e-") != std::string_view::npos || raw_.find("E-") != std::string_view::npos;
    if (tiny) return std::nullopt;
    return negative ? kMin : kMax;
  }
  if (ec != std::errc() || ptr != last || !std::isfinite(d)) return std::nullopt;
  // Beyond the range every double is a whole number.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  // In range the conversion drops the fraction: a whole number comes back.
  auto n = static_cast<int64_t>(d);
  if (static_cast<double>(n) != d) return std::nullopt;
  return n;
}

std::optional<double> Value::Float64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), d);
  if (ec == std::errc::result_out_of_range) {
    bool tiny = raw_.find("e-") != std::string_view::npos || raw_.find("E-") != std::string_view::npos;
    if (!tiny) return std::nullopt;
    return raw_.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<base::Time> Value::Time() const {
  auto text = String();
  if (!text) return std::nullopt;
  auto t = base::ParseRFC3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  if (kind_ != Kind::kArray) return out;
  size_t pos = SkipSpaceAt(raw_, 1);
  if (pos < raw_.size() && raw_[pos] == ']') return out;
  while (pos < raw_.size()) {
    pos = SkipSpaceAt(raw_, pos);
    size_t end = SkipValue(raw_, pos);
    out.push_back(FromChecked(raw_.substr(pos, end - pos)));
    pos = SkipSpaceAt(raw_, end);
    if (pos >= raw_.size() || raw_[pos] != ',') break;
    ++pos;
  }
  return out;
}

std::vector<Member> Value::Members() const {
  std::vector<Member> out;
  if (kind_ != Kind::kObject) return out;
  size_t pos = SkipSpaceAt(raw_, 1);
  if (pos < raw_.size() && raw_[pos] == '}') return out;
  while (pos < raw_.size()) {
    pos = SkipSpaceAt(raw_, pos);
    size_t key_end = SkipString(raw_, pos);
    std::string name = Unquote(raw_.substr(pos, key_end - pos));
    pos = SkipSpaceAt(raw_, key_end) + 1;  // the colon
    pos = SkipSpaceAt(raw_, pos);
    size_t end = SkipValue(raw_, pos);
    out.push_back(Member{std::move(name), FromChecked(raw_.substr(pos, end - pos))});
    pos = SkipSpaceAt(raw_, end);
    if (pos >= raw_.size() || raw_[pos] != ',') break;
    ++pos;
  }
  return out;
}

base::Error Check(std::string_view text) { return Checker(text).Run(); }

base::Result<Value> Parse(std::string_view text) {
  if (base::Error err = Check(text)) return err;
  return Value::FromChecked(TrimJSONSpace(text));
}

std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t pos = 0;
  while (pos < raw.size()) {
    char c = raw[pos];
    if (c == '"') {
      size_t end = SkipString(raw, pos);
      out.append(raw.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (!IsSpace(c)) out.push_back(c);
    ++pos;
  }
  return out;
}

std::vector<Value> Object::Matches(std::string_view name) const {
  std::vector<Value> out;
  for (const Member& m : members_) {
    if (base::EqualFold(m.Name, name)) out.push_back(m.Value);
  }
  return out;
}

std::optional<Value> Object::Find(std::string_view name) const {
  std::optional<Value> found;
  for (const Value& v : Matches(name)) {
    if (!v.IsNull()) found = v;
  }
  return found;
}

bool Object::HasExact(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.Name == name) return true;
  }
  return false;
}

void Object::Get(std::string_view name, std::string& out) const {
  Apply(name, out, [](const Value& v) { return v.String(); });
}
void Object::Get(std::string_view name, bool& out) const {
  Apply(name, out, [](const Value& v) { return v.Bool(); });
}
void Object::Get(std::string_view name, int32_t& out) const {
  Apply(name, out, [](const Value& v) { return read_detail::ReadAs<int32_t>(v); });
}
void Object::Get(std::string_view name, int64_t& out) const {
  Apply(name, out, [](const Value& v) { return v.Int64(); });
}
void Object::Get(std::string_view name, double& out) const {
  Apply(name, out, [](const Value& v) { return v.Float64(); });
}
void Object::Get(std::string_view name, base::Time& out) const {
  Apply(name, out, [](const Value& v) { return v.Time(); });
}
void Object::Get(std::string_view name, std::vector<std::string>& out) const {
  Apply(name, out, [](const Value& v) -> std::optional<std::vector<std::string>> {
    if (v.kind() != Kind::kArray) return std::nullopt;
    std::vector<std::string> texts;
    for (const Value& e : v.Elements()) {
      if (auto t = e.String()) texts.push_back(std::move(*t));
    }
    return texts;
  });
}

base::Error ReadObject(const Value& value, std::string_view type_name, const std::function<void(const Object&)>& fill) {
  if (value.IsNull()) return {};
  if (value.kind() != Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into a value of type %s", KindName(value.kind()), type_name);
  }
  fill(Object(value));
  return {};
}

}  // namespace tav::json
