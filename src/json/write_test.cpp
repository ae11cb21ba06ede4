/*
 * Tests for Writer, AppendString and FormatFloat, each comparing the whole text written against an
 * expected string. Written runs a writing callback over a fresh Writer and flags any recorded
 * failure, so most cases are one call plus one comparison. Escaping is checked at every offset and
 * length that crosses the writer's word and block paths and the short-name bound.
 * EscapedByCharacters is a one-rune-at-a-time model of the escaping rules, used as the expected
 * result for AppendString in all four mode combinations.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace tav::json {
namespace {

// Returns the text even when a failure was recorded, so a failing case still shows what was
// written.
std::string Written(WriteOptions options, const std::function<void(Writer&)>& write) {
  std::string out;
  Writer w(out, options);
  write(w);
  EXPECT_FALSE(w.Err()) << w.Err().Message();
  return out;
}

// Uses each value call once, including an empty object and array, which close with no newline
// because their count is zero.
void Sample(Writer& w) {
  w.BeginObject();
  w.Key("name");
  w.String("a<b>&c");
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  // The largest uint64 comes out as all twenty digits.
  w.Uint(18446744073709551615u);
  w.Double(1.5);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("n");
  // Number copies its text, so "1.50e3" keeps its form.
  w.Number("1.50e3");
  w.EndObject();
}

TEST(Writer, LayoutOnOneLineAndIndented) {
  EXPECT_EQ(Written({}, Sample),
            R"({"name":"a<b>&c","list":[-1,18446744073709551615,1.5,true,null,{},[]],"n":1.50e3})");
  // With Indent, CompactKey refuses every name, so each member goes through Key's slow path with
  // ": ".
  EXPECT_EQ(Written({.Indent = true}, Sample),
            "{\n"
            "  \"name\": \"a<b>&c\",\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    18446744073709551615,\n"
            "    1.5,\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"n\": 1.50e3\n"
            "}");
  // EscapeHTML changes only "<", ">" and "&".
  EXPECT_EQ(Written({.EscapeHTML = true}, [](Writer& w) { w.String("a<b>&c"); }), R"("a\u003cb\u003e\u0026c")");
}

TEST(Writer, MemberNamesAreEscapedAndSeparatedInEveryLayout) {
  auto members = [](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("b<\"\u00e9\x01");
    w.Int(2);
    // Seventy bytes is over kShortKey (64), so even this plain name takes the slow path, with the
    // same text.
    w.Key(std::string(70, 'k'));
    w.Int(3);
    // An empty name passes PlainName's byte loop with nothing to test and goes out through
    // PutShortKey as "":.
    w.Key("");
    w.Int(4);
    w.EndObject();
  };
  const std::string long_key = "\"" + std::string(70, 'k') + "\"";
  EXPECT_EQ(Written({}, members), "{\"a\":1,\"b<\\\"\u00e9\\u0001\":2," + long_key + ":3,\"\":4}");
  EXPECT_EQ(Written({.EscapeHTML = true}, members),
            "{\"a\":1,\"b\\u003c\\\"\u00e9\\u0001\":2," + long_key + ":3,\"\":4}");
  EXPECT_EQ(Written({.Indent = true}, members),
            "{\n  \"a\": 1,\n  \"b<\\\"\u00e9\\u0001\": 2,\n  " + long_key + ": 3,\n  \"\": 4\n}");
}

TEST(Writer, EachSpecialByteIsFoundWhereverItFallsInARun) {
  // The writer tests eight bytes at a time: a special byte at every offset
  // of a longer run must still be escaped, and nothing else.
  const std::pair<char, std::string> specials[] = {{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"},
                                                   {'"', "\\\""},    {'\\', "\\\\"},   {'\x01', "\\u0001"}};
  for (const auto& [c, escaped] : specials) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = c;
      // The expected text keeps twenty characters: at a's, the escape, then 19 - at a's.
      std::string want = "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'a') + "\"";
      EXPECT_EQ(Written({.EscapeHTML = true}, [&](Writer& w) { w.String(text); }), want) << int(c) << " at " << at;
    }
  }
}

TEST(Writer, EachSpecialByteInAMemberNameIsFoundWhereverItFalls) {
  // Member names are tested sixteen bytes at a time: a special byte at
  // every offset of names of every length up to past the short-name bound
  // is escaped, a plain name of each length is written as it is, and the
  // HTML bytes are escaped only when asked.
  const std::pair<char, std::string> specials[] = {{'<', "\\u003c"},   {'&', "\\u0026"},    {'"', "\\\""},
                                                   {'\\', "\\\\"},     {'\x01', "\\u0001"}, {'\x7f', "\x7f"},
                                                   {'\xff', "\\ufffd"}};
  // Lengths 1 to 66 reach every branch of PlainName: the byte loop below 4, overlapping 4-byte
  // words up to 7, 8-byte words up to 15, PlainRun from 16, and the slow path at 65 and 66.
  for (size_t len = 1; len <= 66; ++len) {
    const std::string plain(len, 'k');
    EXPECT_EQ(Written({},
                      [&](Writer& w) {
                        w.BeginObject();
                        w.Key(plain);
                        w.Int(1);
                        // A second member with the same name checks the comma that PutKey adds
                        // once the object's count is above zero.
                        w.Key(plain);
                        w.Int(2);
                        w.EndObject();
                      }),
              "{\"" + plain + "\":1,\"" + plain + "\":2}")
        << len;
    for (const auto& [c, escaped] : specials) {
      for (size_t at = 0; at < len; ++at) {
        std::string name = plain;
        name[at] = c;
        const bool html = c == '<' || c == '&';
        // In the plain mode an HTML byte leaves the name unchanged.
        const std::string want_plain = html ? name : plain.substr(0, at) + escaped + plain.substr(at + 1);
        const std::string want_html = plain.substr(0, at) + escaped + plain.substr(at + 1);
        auto member = [&](Writer& w) {
          w.BeginObject();
          w.Key(name);
          w.Int(1);
          w.EndObject();
        };
        EXPECT_EQ(Written({}, member), "{\"" + want_plain + "\":1}") << int(c) << " at " << at << " of " << len;
        EXPECT_EQ(Written({.EscapeHTML = true}, member), "{\"" + want_html + "\":1}")
            << int(c) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(Writer, StringsAreEscapedAsGoWritesThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // C1 controls (a lone CSI starts a terminal sequence) never go out raw;
      // the first character past the range does.
      {"\xc2\x80"
       "a\xc2\x9b"
       "2J\xc2\x9f",
       R"("\u0080a\u009b2J\u009f")"},
      {"\xc2\xa0", "\"\xc2\xa0\""},
      {"é€😀", "\"é€😀\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written({}, [&](Writer& w) { w.String(c.in); }), c.out) << c.in;
  }
}

// The text of a string by the escaping rules, one character at a time.
std::string EscapedByCharacters(std::string_view s, bool html, bool raw_c1) {
  std::string out = "\"";
  // Four lowercase hex digits, the same form AppendEscape writes from kHex.
  auto u4 = [&](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // An invalid byte is consumed alone (size 1) and replaced, as AppendString does.
    if (r == base::utf8::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\b' || r == '\f' || r == '\n' || r == '\r' || r == '\t') {
      out += r == '\b' ? "\\b" : r == '\f' ? "\\f" : r == '\n' ? "\\n" : r == '\r' ? "\\r" : "\\t";
    } else if (r < 0x20 || (html && (r == '<' || r == '>' || r == '&')) || (!raw_c1 && r >= 0x80 && r <= 0x9f) ||
               r == 0x2028 || r == 0x2029) {
      // Reached for controls without a short escape, HTML bytes in that mode, C1 controls unless
      // raw_c1, and U+2028 and U+2029.
      u4(static_cast<unsigned>(r));
    } else {
      // Everything else, including "/", \x7f and valid characters beyond ASCII, is copied as its
      // own bytes.
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out + "\"";
}

// Each character that is escaped or kept, plain or beyond ASCII, valid or
// not, at every place of a run longer than a block and beside another:
// the text is what the rules give character by character, in each mode.
TEST(Writer, EveryCharacterIsWrittenAsTheRulesSayWhereverItFalls) {
  // Covers the C1 range edges (U+0080, U+009B, U+009F and the first character past it, U+00A0),
  // U+2027 beside the escaped separators, a valid U+FFFD, and truncated, surrogate and overlong
  // sequences. DecodeRune judges all of them on both sides.
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             "\b",
                                             "\f",
                                             "\n",
                                             "\r",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "<",
                                             ">",
                                             "&",
                                             "/",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\xc2\x80",
                                             "\xc2\x9b",
                                             "\xc2\x9f",
                                             "\xc2\xa0",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\xe2\x80\xa7",
                                             "\xef\xbf\xbd",
                                             "\xff",
                                             "\xc3",
                                             "\xe2\x82",
                                             "\xed\xa0\x80",
                                             "\xc0\xaf",
                                             "\xc3\xa9\xe2\x80\xa8\xc3\xa9"};
  for (const std::string& special : specials) {
    // Offsets 0 to 34 put the character at every place across and past two 16-byte blocks.
    for (size_t at = 0; at <= 34; ++at) {
      // After it comes a single byte, a second copy of it following é, or a 20-byte run.
      for (const std::string& after : {std::string("z"), std::string("zz\xc3\xa9") + special, std::string(20, 'z')}) {
        const std::string text = std::string(at, 'a') + special + after;
        for (bool html : {false, true}) {
          for (bool raw_c1 : {false, true}) {
            std::string out;
            AppendString(out, text, html, raw_c1);
            EXPECT_EQ(out, EscapedByCharacters(text, html, raw_c1)) << text << " html " << html << " raw " << raw_c1;
          }
        }
      }
    }
  }
}

TEST(Writer, FloatsUseTheShortestDigitsAndRefuseNonFiniteValues) {
  struct Case {
    double in;
    std::string out;
  };
  // 1e20 is "1e+20": digit "1", int_len 21, padded with twenty zeros. 1e21 stays in exponent form.
  // to_chars gives "1e-07" for 1e-7, and the zero is erased to "1e-7". 1e-6 is "0." plus five
  // zeros plus "1".
  const std::vector<Case> cases = {
      {0, "0"},        {-0.0, "-0"},       {1, "1"},       {0.1, "0.1"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123.456, "123.456"}, {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.in;

  // Each value writes null in its array slot and records the "unsupported value" failure.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Double(bad);
    w.EndArray();
    EXPECT_EQ(out, "[null]");
    ASSERT_TRUE(w.Err());
    EXPECT_NE(w.Err().Message().find("json: unsupported value"), std::string::npos);
  }
}

TEST(Writer, RawValuesKeepTheirNumbersAndTakeTheWritersLayout) {
  const std::string raw = R"( {"big": 123456789012345678901234567890, "f": 1.50, "s": "x\u00e9\ud800",
                              "a": [ ], "o": {"k": [1, {"z": null}]}} )";
  EXPECT_EQ(Written({}, [&](Writer& w) { w.Raw(raw); }),
            R"({"big":123456789012345678901234567890,"f":1.50,"s":"xé�","a":[],"o":{"k":[1,{"z":null}]}})");
  // Raw continues from the writer's open array, so the inner levels indent two spaces per level
  // beyond it.
  EXPECT_EQ(Written({.Indent = true},
                    [&](Writer& w) {
                      w.BeginArray();
                      w.Raw(R"({"k":[1,2]})");
                      w.EndArray();
                    }),
            "[\n  {\n    \"k\": [\n      1,\n      2\n    ]\n  }\n]");

  std::string out;
  Writer w(out);
  // Text that fails Parse writes only null and records the failure.
  w.Raw("{bad");
  EXPECT_EQ(out, "null");
  EXPECT_TRUE(w.Err());
}

TEST(Writer, DeepRawValuesNeedNoNativeStack) {
  // 9000 levels: Raw tracks nesting in its in_object vector and the writer's counts_, not by
  // recursion, and the text comes back unchanged.
  std::string deep = std::string(9000, '[') + std::string(9000, ']');
  std::string out;
  Writer w(out);
  w.Raw(deep);
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(out, deep);
}

}  // namespace
}  // namespace tav::json
