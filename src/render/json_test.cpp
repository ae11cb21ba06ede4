/*
 * Tests the JSON value layer: EncodeJSON's compact and indented layouts and its string escaping,
 * FormatJSONFloat's choice between plain and exponent notation, and ParseJSON's handling of number
 * text, member order, repeated names, lone surrogates, malformed input and nesting depth. Most
 * parser tests pass text through the Parsed helper and then compare EncodeJSON's output, so one
 * expectation checks that the reader and the encoder agree on the same tree.
 */
#include "render/json.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tav::render {
namespace {

// Parses text and, on failure, records a test failure carrying the reader's message. It then
// returns a default Node instead of dereferencing the failed result, so the calling test keeps
// running and reports its own mismatches.
json::Node Parsed(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : json::Node();
}

// The same tree is encoded both ways. Compact output has no space after a colon or a comma.
// Indented output puts each element on its own line, two spaces per level, with ": " after a key,
// while an empty array or object stays "[]" or "{}" on one line. Neither form ends with a line
// feed.
TEST(EncodeJSON, CompactAndIndentedLikeGo) {
  json::Node v = Parsed(R"({"name":"a","tags":["x",1,true,null],"empty":[],"none":{},"nested":{"k":[{}]}})");
  EXPECT_EQ(EncodeJSON(v, false), R"({"name":"a","tags":["x",1,true,null],"empty":[],"none":{},"nested":{"k":[{}]}})");
  EXPECT_EQ(EncodeJSON(v, true),
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(EncodeJSON, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},  // HTML characters as they are
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},  // each invalid byte
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(json::Node::String(c.in), false), c.want) << c.in;
  // Object keys are escaped by the same rules as string values: the quote and the line feed in the
  // key both come out escaped.
  EXPECT_EQ(EncodeJSON(json::Node::Object({{"k\"ey\n", json::Node::Null()}}), false), R"({"k\"ey\n":null})");
}

// Worked boundaries of the notation switch. 1e20 is still written plainly as 21 digits, while 1e21
// switches to "1e+21". 0.000001 stays plain, while 1.25e-7 takes the exponent form, with no
// leading zero in the exponent. 12345678901234567890.0 keeps only its shortest round-trip digits
// and is padded with zeros. 9007199254740993 has no exact double, so the nearest one,
// 9007199254740992, is what prints.
TEST(FormatJSONFloat, AsGoWritesFloat64) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},
      {42, "42"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1.25e-7, "1.25e-7"},
      {-3.5e-10, "-3.5e-10"},
      {123.456, "123.456"},
      {-0.00042, "-0.00042"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.in), c.want) << c.in;
}

TEST(ParseJSON, KeepsNumbersAsWrittenAndMembersInOrder) {
  const char* text =
      R"( {"z": 12345678901234567890123, "a": -0.10, "m": 1E+3, "e": [ ], "s": "\u00e9\ud83d\ude00\/"} )";
  json::Node v = Parsed(text);
  EXPECT_EQ(EncodeJSON(v, false), R"({"z":12345678901234567890123,"a":-0.10,"m":1E+3,"e":[],"s":"é😀/"})");
  ASSERT_EQ(v.Members().size(), 5u);
  EXPECT_EQ(v.Members()[0].first, "z");
  EXPECT_EQ(v.Find("a")->Text(), "-0.10");
}

// An answer is printed as it was received: a repeated name stays, in its
// place, and a lookup finds its first value.
TEST(ParseJSON, KeepsRepeatedNames) {
  // Find returns the first member with a given name, so "a" gives "1". The third member still
  // holds "x" in its own place, and the repeated "c" inside "b" survives encoding as well.
  json::Node v = Parsed(R"({"a": 1, "b": {"c": true, "c": false}, "a": "x"})");
  EXPECT_EQ(EncodeJSON(v, false), R"({"a":1,"b":{"c":true,"c":false},"a":"x"})");
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_EQ(v.Find("a")->Text(), "1");
  EXPECT_EQ(v.Members()[2].second.Text(), "x");
}

TEST(ParseJSON, LoneSurrogatesBecomeReplacementCharacters) {
  // Three cases: a high surrogate followed by a plain character, a lone low surrogate, and a high
  // surrogate followed by an escape that is not a low surrogate. Each surrogate becomes U+FFFD
  // (bytes EF BF BD), and the character after it is kept.
  EXPECT_EQ(Parsed(R"("\ud800x")").Text(), "\xef\xbf\xbdx");
  EXPECT_EQ(Parsed(R"("\udc00")").Text(), "\xef\xbf\xbd");
  EXPECT_EQ(Parsed(R"("\ud800\u0041")").Text(),
            "\xef\xbf\xbd"
            "A");
}

// The messages match Go's wording. Empty and blank input both report "unexpected end of JSON
// input". "01" fails only after the top-level value, because a leading 0 ends the number and the
// following "1" is trailing text.
TEST(ParseJSON, RefusesWhatIsNotOneDocument) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":1} {\"b\":2}", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  // Every case must fail, and with exactly the expected message, not just any error.
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().Message(), c.want) << c.text;
  }
}

// Exactly kMaxJSONDepth nested arrays (1000 '[' then 1000 ']') parse successfully. Wrapping them
// in one more pair, for 1001 levels, fails with "exceeded max depth".
TEST(ParseJSON, NestingIsBounded) {
  std::string deep(kMaxJSONDepth, '[');
  deep += std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(ParseJSON(deep).ok());
  std::string deeper = "[" + deep + "]";
  auto v = ParseJSON(deeper);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "exceeded max depth");
}

}  // namespace
}  // namespace tav::render
