#include "base/quote.h"

#include "base/utf8.h"

namespace tav::base {

namespace {

// Ranges of characters that are not graphic (controls, formats, separators
// other than the ASCII space, private use, surrogates, non-characters).
struct Range {
  char32_t lo, hi;
};
// Ranges must stay in ascending order without overlap, because IsPrint stops at the first range
// whose lo is above the character.
constexpr Range kNotPrint[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},   {0x0380, 0x0383},
    {0x038B, 0x038B},    {0x038D, 0x038D},   {0x03A2, 0x03A2},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

// Writes the lowest `digits` hex digits, most significant first: v=0x1F with digits=4 gives
// "001f".
void AppendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // A kRuneError of size 1 counts as one invalid byte and is written as that byte, so 0xFF gives
    // \xff.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      // Copies the original bytes instead of encoding r again.
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > utf8::kMaxRune) return false;
  for (const Range& range : kNotPrint) {
    // With sorted ranges, a character below lo lies in the gap before that range: 0x0100 is past
    // 0x00AD and below 0x0378, so it prints.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

}  // namespace tav::base
