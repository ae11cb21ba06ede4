/*
 * Tests the JSON reader from two sides: Check and Parse on raw text, and lenient record reading
 * through a test Record whose FromJSON binds each field with Object::Get. The Check cases pin each
 * error message to Go's wording, with only the first fault reported. The Value cases trace string
 * decoding and number conversion through String, Int64 and Float64. The LenientRead tests run
 * Unmarshal on whole objects and check field by field, so a change to name matching, duplicate
 * order, type skipping or clamping shows up as a wrong field value rather than an error.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include <limits>

namespace tav::json {
namespace {

struct CheckCase {
  std::string text;
  std::string error;  // empty: valid
};

TEST(JSONCheck, ReportsTheFirstFaultAsGoDoes) {
  // In "01" the leading zero ends the number in Number, so the 1 is reported after a top-level
  // value. "nul" runs out inside Literal, so it reads as an unexpected end, not a bad character.
  const std::vector<CheckCase> cases = {
      {R"(  {"a": [1, -0.5e+3, "x\u00e9\n", true, false, null, {}, []]}  )", ""},
      {"0", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\x01\":1}", "invalid character '\\x01' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    base::Error err = Check(c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

TEST(JSONCheck, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // Open refuses only when depth_ has already reached kMaxDepth, so exactly 10000 open arrays
  // still pass.
  EXPECT_FALSE(Check(deep));
  std::string deeper(200000, '[');
  // The 10001st bracket fails in Open before the input runs out, so the message is the depth one,
  // not unexpected end.
  EXPECT_EQ(Check(deeper).Message(), "exceeded max depth");
}

TEST(JSONValue, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},  // a lone surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // a surrogate without its pair
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto v = Parse(c.raw);
    ASSERT_TRUE(v.ok()) << c.raw;
    EXPECT_EQ(v->String().value_or("<none>"), c.want) << c.raw;
  }
}

TEST(JSONValue, IntegersAreClampedAndFractionsRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
  };
  // "9223372036854775808" has 19 digits, passes the 18-digit fast path, and from_chars reports out
  // of range, so it clamps to kMax. "1e400" overflows a double without "e-" and clamps. "1e-400"
  // underflows with "e-" and is treated as a fraction. "4503599627370495.5" is held exactly by a
  // double, so the cast back differs and it is refused.
  const std::vector<Case> cases = {
      {"42", 42},
      {"-7", -7},
      {"999999999999999999", 999999999999999999},
      {"-999999999999999999", -999999999999999999},
      {"1000000000000000000", 1000000000000000000},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {"1e3", 1000},
      {"2.0", 2},
      {"1e400", kMax},
      {"-1e400", kMin},
      {"1.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"4503599627370495.5", std::nullopt},
      {"1e300", kMax},
      {"-9.3e18", kMin},
      {"1e-400", std::nullopt},
      {"\"42\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.raw);
    ASSERT_TRUE(v.ok()) << c.raw;
    EXPECT_EQ(v->Int64(), c.want) << c.raw;
  }
  // The same text that Int64 clamps is refused here, since Float64 accepts an out-of-range result
  // only for a tiny exponent.
  EXPECT_EQ(Parse("1e400")->Float64(), std::nullopt);
  EXPECT_EQ(Parse("7.5")->Float64(), 7.5);
}

struct Record {
  std::string Name;
  bool Private = false;
  int32_t Keep = 0;
  int64_t Bytes = 0;
  double Score = 0;
  base::Time CreatedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<bool> HighImpact;
  std::vector<std::string> Scopes;
};

// Unmarshal and the list FromJSON find this reader by argument-dependent lookup.
base::Error FromJSON(const Value& v, Record& r) {
  return ReadObject(v, "test.Record", [&](const Object& o) {
    o.Get("name", r.Name);
    o.Get("privateRepo", r.Private);
    o.Get("keep", r.Keep);
    o.Get("bytes", r.Bytes);
    o.Get("score", r.Score);
    o.Get("createdAt", r.CreatedAt);
    o.Get("expiresAt", r.ExpiresAt);
    o.Get("highImpact", r.HighImpact);
    o.Get("scopes", r.Scopes);
  });
}

TEST(LenientRead, NamesMatchWithoutCaseAndUnknownMembersAreIgnored) {
  Record r;
  // The unknown member is still checked by Parse, and 1e999 is valid number syntax. No Get reads
  // it, so it cannot fail the record.
  ASSERT_FALSE(Unmarshal(R"({"NAME":"lib","PrivateRepo":true,"unknown":{"deep":[1e999]},"Scopes":["a","b"],
                            "createdat":"2024-05-01T10:00:00+02:00"})",
                         r));
  EXPECT_EQ(r.Name, "lib");
  EXPECT_TRUE(r.Private);
  EXPECT_EQ(r.Scopes, (std::vector<std::string>{"a", "b"}));
  // "+02:00" is two hours ahead, so 10:00 local is 08:00 in the expected time.
  EXPECT_EQ(r.CreatedAt, base::Time::Date(2024, 5, 1, 8));
}

TEST(LenientRead, NullAndWrongTypesLeaveFieldsEmpty) {
  Record r;
  // Every member is present but unusable: null is skipped by Apply, and each reader answers
  // nullopt for the wrong kind. No field is assigned.
  ASSERT_FALSE(Unmarshal(R"({"name":null,"privateRepo":"yes","keep":1.5,"bytes":"12","score":"high",
                            "createdAt":"yesterday","expiresAt":42,"highImpact":null,"scopes":"all"})",
                         r));
  EXPECT_EQ(r.Name, "");
  EXPECT_FALSE(r.Private);
  EXPECT_EQ(r.Keep, 0);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_EQ(r.Score, 0);
  EXPECT_TRUE(r.CreatedAt.IsZero());
  EXPECT_FALSE(r.ExpiresAt.has_value());
  EXPECT_FALSE(r.HighImpact.has_value());
  EXPECT_TRUE(r.Scopes.empty());
}

TEST(LenientRead, TheLastUsableDuplicateWins) {
  Record r;
  // Apply walks all four members in order. "b" overwrites "a", the null is skipped, and 7 is not a
  // string, so "b" stays.
  ASSERT_FALSE(Unmarshal(R"({"name":"a","Name":"b","NAME":null,"name":7})", r));
  EXPECT_EQ(r.Name, "b");
}

TEST(LenientRead, NumbersAreClampedToTheFieldsRange) {
  Record r;
  // 3000000000 reads as an int64 and ReadAs<int32_t> clamps it. The 20-digit negative overflows
  // from_chars and clamps to the minimum.
  ASSERT_FALSE(Unmarshal(R"({"keep":3000000000,"bytes":-99999999999999999999,"scopes":["x",1,null,"y"]})", r));
  EXPECT_EQ(r.Keep, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(r.Bytes, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.Scopes, (std::vector<std::string>{"x", "y"}));
}

TEST(LenientRead, OptionalValuesAreSetWhenPresent) {
  Record r;
  ASSERT_FALSE(Unmarshal(R"({"expiresAt":"2030-01-02T03:04:05.5Z","highImpact":false})", r));
  ASSERT_TRUE(r.ExpiresAt.has_value());
  // The ".5" fraction of a second is 500000000 nanoseconds.
  EXPECT_EQ(*r.ExpiresAt, base::Time::Date(2030, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(r.HighImpact, std::optional<bool>(false));
}

TEST(LenientRead, ARecordMustBeAnObjectOrNull) {
  Record r;
  EXPECT_FALSE(Unmarshal("null", r));
  EXPECT_EQ(Unmarshal(R"("text")", r).Message(), "json: cannot unmarshal string into a value of type test.Record");
  EXPECT_EQ(Unmarshal("[1]", r).Message(), "json: cannot unmarshal array into a value of type test.Record");
  EXPECT_EQ(Unmarshal("{", r).Message(), "unexpected end of JSON input");
  std::vector<Record> rows;
  // The null element goes through ReadObject, which leaves that row default-built without error,
  // so all three rows are kept.
  EXPECT_FALSE(Unmarshal(R"([{"name":"a"},null,{"name":"c"}])", rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Name, "c");
}

}  // namespace
}  // namespace tav::json
