/*
 * Tests the YAML scalar rules against fixed tables. It checks the tag PlainTag gives each text,
 * the quoting decision, and that NeedsQuotes' quick answer agrees with its full rule. It also
 * covers single-pass handling of very long input, and ParseTimestamp's UTC results and refusals.
 */
#include "base/yamlscalar.h"

#include <gtest/gtest.h>

#include <string>

namespace tav::base::yaml {
namespace {

// One plain text and the tag it must resolve to.
struct TagCase {
  std::string text;
  std::string tag;
};

TEST(YAMLScalar, PlainTagOfEveryKind) {
  // Cases sit in pairs on either side of a rule, such as "0b1011" and "0b102", or "1:30" and
  // "1:60".
  const TagCase cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"NULL", "!!null"},
      {"nUll", "!!str"},
      {"yes", "!!bool"},
      {"Off", "!!bool"},
      {"y", "!!bool"},
      {"yEs", "!!str"},
      {"12", "!!int"},
      {"-0", "!!int"},
      {"+1_000", "!!int"},
      {"0x1F", "!!int"},
      {"0x", "!!str"},
      {"0b1011", "!!int"},
      {"0b102", "!!str"},
      {"0o17", "!!int"},
      {"017", "!!int"},
      {"1:30", "!!int"},
      {"190:20:30", "!!int"},
      {"1:60", "!!str"},
      {"01:30", "!!str"},
      {"_1", "!!str"},
      {"1.5", "!!float"},
      {"-.5", "!!float"},
      {"1.", "!!float"},
      {"1e3", "!!float"},
      {"1E+3", "!!float"},
      {"1e", "!!str"},
      {"1:30.5", "!!float"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {".nan", "!!float"},
      {"-.nan", "!!str"},
      {"1.2.3", "!!str"},
      {"2024-01-02", "!!timestamp"},
      {"2024-1-2", "!!timestamp"},
      {"2024-1-2T10:00", "!!timestamp"},
      {"2024-1-2 x", "!!timestamp"},
      {"2024-1-2x", "!!str"},
      {"2024-123-1", "!!str"},
      {"20245-1-1", "!!str"},
      {"v1.2.3", "!!str"},
      {"tavrin.example", "!!str"},
  };
  // The text is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(PlainTag(c.text), c.tag) << c.text;
}

TEST(YAMLScalar, QuotingRule) {
  // "a..." and "grüße" show that a "..." inside the text and valid non-ASCII letters stay plain.
  const std::pair<std::string, bool> cases[] = {
      {"plain", false}, {"https://tavrin.example/api", false},
      {"true", true},   {"<<", true},
      {"=", true},      {"2024-1-2", true},
      {"a: b", true},   {"a #b", true},
      {"- x", true},    {"trail:", true},
      {" lead", true},  {"tab\there", true},
      {"\xff", true},   {"grüße", false},
      {"...", true},    {"a...", false},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(NeedsQuotes(text), quoted) << text;
}

// The quick answer for plain words agrees with the full rule, on words near
// its edges.
TEST(YAMLScalar, QuickAnswerAgreesWithTheFullRule) {
  // These words sit at PlainWord's edges: null and boolean spellings, five-letter words, ": " and
  // " #" next to their harmless neighbours, trailing blanks and colons, and characters outside its
  // set such as '=' and '<'.
  for (const char* s : {"name",  "description", "False",       "FALSE",       "Off",  "NULL",
                        "nulls", "Yes1",        "yes-no",      "n",           "N",    "https://example.com:8080/a_b.c",
                        "a:b",   "a: b",        "a :b",        "a b",         "a  b", "a #b",
                        "a# b",  "a b ",        "a b:",        "f(x), g@h+i", "x=y",  "a<<",
                        "a.inf", "e1",          "x2024-01-02", "y",           "on",   "Null",
                        "a,b",   "a/b",         "a+b",         "a@b",         "a(b)", "a-b_c.d"}) {
    std::string_view text(s);
    // The expectation is the full rule spelled out, so a quick answer that disagrees fails here.
    EXPECT_EQ(NeedsQuotes(text), !PlainSyntaxOK(text) || ResolvesToNonString(text)) << text;
  }
}

// Texts of any length are judged in one pass; a server or a hand-edited
// file may hand over tens of thousands of characters.
TEST(YAMLScalar, HugeTextsDoNotExhaustTheStack) {
  const std::string digits(60000, '7');
  EXPECT_EQ(PlainTag(digits), "!!int");
  // After a date and T, any text counts for the tag. ParseTimestamp refuses the same text because
  // "00" is not followed by ':'.
  EXPECT_EQ(PlainTag("2026-01-01T" + std::string(60000, '0')), "!!timestamp");
  EXPECT_EQ(PlainTag(digits + "x"), "!!str");
  EXPECT_EQ(PlainTag("1." + digits + "e5"), "!!float");
  std::string sexagesimal = "1";
  for (int i = 0; i < 20000; ++i) sexagesimal += ":59";
  // 20000 groups of ":59" each pass the test that a first digit is at most 5.
  EXPECT_EQ(PlainTag(sexagesimal), "!!int");
  EXPECT_FALSE(ParseTimestamp("2026-01-01T" + std::string(60000, '0')));
  // The fraction keeps its first nine digits and consumes the rest before the Z.
  EXPECT_TRUE(ParseTimestamp("2026-01-01T10:00:00." + digits + "Z"));
}

struct TimeCase {
  std::string text;
  std::string utc;  // empty: refused
};

TEST(YAMLScalar, ParseTimestamp) {
  // Expected results are in UTC. Zones shift the time, as +01:30 takes 07:09:11 to 05:39:11, and
  // fractions past nine digits are cut, not rounded.
  const TimeCase cases[] = {
      {"2026-12-04", "2026-12-04T00:00:00Z"},
      {"2026-1-2", "2026-01-02T00:00:00Z"},
      {"2026-12-04T07:09:11Z", "2026-12-04T07:09:11Z"},
      {"2026-12-04t7:9:1z", "2026-12-04T07:09:01Z"},
      {"2026-12-04 07:09:11.5", "2026-12-04T07:09:11.5Z"},
      {"2026-12-04T07:09:11.123456789999Z", "2026-12-04T07:09:11.123456789Z"},
      {"2026-12-04T07:09:11+01:30", "2026-12-04T05:39:11Z"},
      {"2026-12-04T07:09:11 -0230", "2026-12-04T09:39:11Z"},
      {"2026-12-04T07:09:11+5", "2026-12-04T02:09:11Z"},
      {"2026-12-04T07:09:11+530", "2026-12-04T01:39:11Z"},
      {"2026-13-04", ""},
      {"2026-12-04T24:00:00Z", ""},
      {"2026-12-04T07:09:11+24", ""},
      {"2026-12-04T07:09:11+05:3", ""},
      {"2026-12-04T07:09:11+123456", ""},
      {"2026-12-04T07:09", ""},
      {"2026-12-04 ", ""},
      {"26-12-04", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    if (c.utc.empty()) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(FormatRFC3339Nano(*t), c.utc) << c.text;
    }
  }
}

}  // namespace
}  // namespace tav::base::yaml
