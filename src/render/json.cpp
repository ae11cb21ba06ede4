#include "render/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/utf8.h"

namespace tav::render {

JSONValue JSONValue::Bool(bool b) {
  JSONValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JSONValue JSONValue::Number(std::string text) {
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JSONValue JSONValue::String(std::string s) {
  JSONValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JSONValue JSONValue::Array(std::vector<JSONValue> items) {
  JSONValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JSONValue JSONValue::Object(std::vector<Member> members) {
  JSONValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const JSONValue* JSONValue::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JSONValue::Kind::kNull: return true;
    case JSONValue::Kind::kBool: return a.bool_ == b.bool_;
    case JSONValue::Kind::kNumber:
    case JSONValue::Kind::kString: return a.text_ == b.text_;
    case JSONValue::Kind::kArray: return a.items_ == b.items_;
    case JSONValue::Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Go's way of showing an offending character in a syntax error.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = base::Sprintf("%q", std::string(1, static_cast<char>(c)));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<JSONValue> Document() {
    SkipSpace();
    JSONValue v;
    if (base::Error err = Value(v, 0)) return err;
    SkipSpace();
    if (pos_ < s_.size()) {
      return base::Errorf("invalid character %s after top-level value", QuoteChar(s_[pos_]));
    }
    return v;
  }

 private:
  base::Error Eof() const { return base::Error::New("unexpected end of JSON input"); }
  base::Error Bad(std::string_view where) const {
    return base::Errorf("invalid character %s %s", QuoteChar(s_[pos_]), where);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  base::Error Value(JSONValue& out, int depth) {
    if (pos_ >= s_.size()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{': return ObjectValue(out, depth + 1);
      case '[': return ArrayValue(out, depth + 1);
      case '"': {
        std::string str;
        if (base::Error err = StringValue(str)) return err;
        out = JSONValue::String(std::move(str));
        return {};
      }
      case 't': return Literal("true", JSONValue::Bool(true), out);
      case 'f': return Literal("false", JSONValue::Bool(false), out);
      case 'n': return Literal("null", JSONValue::Null(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue(out);
        return Bad("looking for beginning of value");
    }
  }

  base::Error Literal(std::string_view word, JSONValue value, JSONValue& out) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) return Bad(base::Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[i])));
    }
    out = std::move(value);
    return {};
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  base::Error NumberValue(JSONValue& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    out = JSONValue::Number(std::string(s_.substr(start, pos_ - start)));
    return {};
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u".
  base::Error Hex4(int& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      int h = HexValue(s_[pos_]);
      if (h < 0) return Bad("in \\u hexadecimal character escape");
      out = out * 16 + h;
    }
    return {};
  }

  base::Error StringValue(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Eof();
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Bad("in string literal");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      char e = s_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          int r = 0;
          if (base::Error err = Hex4(r)) return err;
          char32_t rune = static_cast<char32_t>(r);
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only with a low one right after it.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              int low = 0;
              if (base::Error err = Hex4(low)) return err;
              if (low >= 0xDC00 && low < 0xE000) {
                rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              } else {
                rune = base::utf8::kRuneError;
                pos_ = save;
              }
            } else {
              rune = base::utf8::kRuneError;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            rune = base::utf8::kRuneError;
          }
          base::utf8::AppendRune(out, rune);
          continue;  // pos_ is past the escape already
        }
        default: return Bad("in string escape code");
      }
      ++pos_;
    }
  }

  base::Error ArrayValue(JSONValue& out, int depth) {
    if (depth > kMaxJSONDepth) return base::Error::New("exceeded max depth");
    ++pos_;
    std::vector<JSONValue> items;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = JSONValue::Array();
      return {};
    }
    for (;;) {
      SkipSpace();
      JSONValue item;
      if (base::Error err = Value(item, depth)) return err;
      items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = JSONValue::Array(std::move(items));
        return {};
      }
      return Bad("after array element");
    }
  }

  base::Error ObjectValue(JSONValue& out, int depth) {
    if (depth > kMaxJSONDepth) return base::Error::New("exceeded max depth");
    ++pos_;
    std::vector<JSONValue::Member> members;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = JSONValue::Object();
      return {};
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      std::string key;
      if (base::Error err = StringValue(key)) return err;
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipSpace();
      JSONValue value;
      if (base::Error err = Value(value, depth)) return err;
      members.emplace_back(std::move(key), std::move(value));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = JSONValue::Object(std::move(members));
        return {};
      }
      return Bad("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<JSONValue> ParseJSON(std::string_view text) { return Parser(text).Document(); }

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
      }
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void Newline(std::string& out, bool indent, int level) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void Encode(std::string& out, const JSONValue& v, bool indent, int level) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull: out += "null"; return;
    case JSONValue::Kind::kBool: out += v.BoolValue() ? "true" : "false"; return;
    case JSONValue::Kind::kNumber: out += v.Text(); return;
    case JSONValue::Kind::kString: AppendString(out, v.Text()); return;
    case JSONValue::Kind::kArray: {
      const auto& items = v.Items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        Newline(out, indent, level + 1);
        Encode(out, items[i], indent, level + 1);
      }
      Newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case JSONValue::Kind::kObject: {
      const auto& members = v.Members();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        Newline(out, indent, level + 1);
        AppendString(out, members[i].first);
        out += indent ? ": " : ":";
        Encode(out, members[i].second, indent, level + 1);
      }
      Newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(const JSONValue& value, bool indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

std::string FormatJSONFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    // Go writes "e-07" as "e-7" and keeps two digits for positive exponents.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Shortest digits in plain notation: d.ddd e±x -> digits placed around the point.
  bool negative = sci[0] == '-';
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

template <class J>
base::Error FromNlohmann(const J& j, JSONValue& out, int depth) {
  if (depth > kMaxJSONDepth) return base::Error::New("json: value nested too deeply");
  switch (j.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded: out = JSONValue::Null(); return {};
    case nlohmann::detail::value_t::boolean: out = JSONValue::Bool(j.template get<bool>()); return {};
    case nlohmann::detail::value_t::number_integer:
      out = JSONValue::Number(std::to_string(j.template get<int64_t>()));
      return {};
    case nlohmann::detail::value_t::number_unsigned:
      out = JSONValue::Number(std::to_string(j.template get<uint64_t>()));
      return {};
    case nlohmann::detail::value_t::number_float: {
      double d = j.template get<double>();
      if (std::isnan(d)) return base::Error::New("json: unsupported value: NaN");
      if (std::isinf(d))
        return base::Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      out = JSONValue::Number(FormatJSONFloat(d));
      return {};
    }
    case nlohmann::detail::value_t::string: out = JSONValue::String(j.template get<std::string>()); return {};
    case nlohmann::detail::value_t::binary: return base::Error::New("json: unsupported type: binary");
    case nlohmann::detail::value_t::array: {
      std::vector<JSONValue> items;
      items.reserve(j.size());
      for (const auto& item : j) {
        JSONValue v;
        if (base::Error err = FromNlohmann(item, v, depth + 1)) return err;
        items.push_back(std::move(v));
      }
      out = JSONValue::Array(std::move(items));
      return {};
    }
    case nlohmann::detail::value_t::object: {
      std::vector<JSONValue::Member> members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        JSONValue v;
        if (base::Error err = FromNlohmann(it.value(), v, depth + 1)) return err;
        members.emplace_back(it.key(), std::move(v));
      }
      out = JSONValue::Object(std::move(members));
      return {};
    }
  }
  return base::Error::New("json: unsupported type");
}

}  // namespace

base::Result<JSONValue> FromJSON(const nlohmann::ordered_json& json) {
  JSONValue out;
  if (base::Error err = FromNlohmann(json, out, 0)) return err;
  return out;
}

base::Result<JSONValue> FromJSON(const nlohmann::json& json) {
  JSONValue out;
  if (base::Error err = FromNlohmann(json, out, 0)) return err;
  return out;
}

}  // namespace tav::render
