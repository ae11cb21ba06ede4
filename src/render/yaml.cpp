#include "render/yaml.h"

#include <cstring>
#include <regex>

#include "base/utf8.h"

namespace tav::render {

namespace {

// Plain texts that a YAML 1.1 or 1.2 reader resolves to something other than
// a string: null, booleans (with the 1.1 yes/no/on/off forms), integers in
// every base, floats, sexagesimal numbers, timestamps, and the merge and
// value keys.
bool ResolvesToNonString(std::string_view s) {
  if (s.empty()) return true;
  if (!std::strchr("0123456789+-.~nNyYtTfFoO<=", s[0])) return false;
  // Long texts are never booleans or null; a long one that may be a number
  // is quoted without asking the matcher, whose recursion grows with the text.
  if (s.size() > 256) return std::strchr("0123456789+-.", s[0]) != nullptr;
  static const std::regex& kOther = *new std::regex(
      // null and booleans
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // integers (1.2 core, then the 1.1 forms)
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      // floats (1.2 core, then the 1.1 forms)
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // timestamps
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?"
      // merge and value keys
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  try {
    return std::regex_match(s.begin(), s.end(), kOther);
  } catch (const std::regex_error&) {
    return true;  // when in doubt, quote
  }
}

// Characters that must be escaped inside a double-quoted scalar (outside
// YAML's printable set, line breaks, and the byte order mark).
bool MustEscape(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

// Whether the text may stand as a plain scalar in block context.
bool PlainSyntaxOK(std::string_view s) {
  if (s.empty()) return false;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s[0])) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.substr(0, 3) == "...") return false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
      if (c == ' ' && i + 1 < s.size() && s[i + 1] == '#') return false;
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    if (d.rune == base::utf8::kRuneError && d.size == 1) return false;
    if (MustEscape(d.rune)) return false;
    i += d.size;
  }
  return true;
}

void AppendHexEscape(std::string& out, char prefix, char32_t r, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        default:
          if (MustEscape(c)) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      base::utf8::AppendRune(out, base::utf8::kRuneError);
    } else if (MustEscape(d.rune)) {
      if (d.rune <= 0xFF) {
        AppendHexEscape(out, 'x', d.rune, 2);
      } else {
        AppendHexEscape(out, 'u', d.rune, 4);
      }
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void AppendString(std::string& out, std::string_view s) {
  if (YAMLNeedsQuotes(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Scalars and empty collections are written on the line of their key or dash.
bool IsInline(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kArray: return v.Items().empty();
    case JSONValue::Kind::kObject: return v.Members().empty();
    default: return true;
  }
}

void AppendInline(std::string& out, const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull: out += "null"; break;
    case JSONValue::Kind::kBool: out += v.BoolValue() ? "true" : "false"; break;
    case JSONValue::Kind::kNumber: out += v.Text(); break;
    case JSONValue::Kind::kString: AppendString(out, v.Text()); break;
    case JSONValue::Kind::kArray: out += "[]"; break;
    case JSONValue::Kind::kObject: out += "{}"; break;
  }
}

// An implicit key may be at most 1024 characters long; longer ones are
// written as explicit keys ("? key" and ": value" on the next line).
constexpr size_t kMaxImplicitKey = 1000;

void AppendBlock(std::string& out, const JSONValue& v, int indent, bool continues_line);

void AppendMapping(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  bool first = true;
  for (const auto& [key, value] : v.Members()) {
    if (!(first && continues_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string k;
    AppendString(k, key);
    if (k.size() > kMaxImplicitKey) {
      out += "? ";
      out += k;
      out.push_back('\n');
      out.append(static_cast<size_t>(indent), ' ');
      out.push_back(':');
    } else {
      out += k;
      out.push_back(':');
    }
    if (IsInline(value)) {
      out.push_back(' ');
      AppendInline(out, value);
      out.push_back('\n');
    } else {
      out.push_back('\n');
      AppendBlock(out, value, indent + 2, false);
    }
  }
}

void AppendSequence(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  bool first = true;
  for (const auto& item : v.Items()) {
    if (!(first && continues_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (IsInline(item)) {
      AppendInline(out, item);
      out.push_back('\n');
    } else {
      AppendBlock(out, item, indent + 2, true);
    }
  }
}

void AppendBlock(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  if (v.kind() == JSONValue::Kind::kObject) {
    AppendMapping(out, v, indent, continues_line);
  } else {
    AppendSequence(out, v, indent, continues_line);
  }
}

}  // namespace

bool YAMLNeedsQuotes(std::string_view s) { return !PlainSyntaxOK(s) || ResolvesToNonString(s); }

std::string EncodeYAML(const JSONValue& value) {
  std::string out;
  if (IsInline(value)) {
    AppendInline(out, value);
    out.push_back('\n');
  } else {
    AppendBlock(out, value, 0, false);
  }
  return out;
}

}  // namespace tav::render
