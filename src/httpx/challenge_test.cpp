/*
 * Checks ParseChallenges against a table of raw header values, comparing each parsed challenge's
 * scheme and parameter map in order. The table covers quoting, escapes, repeated names, several
 * schemes in one value or across values, and malformed input. A second test checks that
 * FindChallenge matches schemes whatever their case and yields null for a scheme not present.
 */
#include "httpx/challenge.h"

#include <gtest/gtest.h>

namespace tav::httpx {
namespace {

using ParamMap = std::map<std::string, std::string>;

// The scheme is expected with its case as written, while parameter names are expected lower-cased.
struct Want {
  std::string Scheme;
  ParamMap Params;
};

TEST(ParseChallenges, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<Want> want;
  };
  // Malformed rows pin down the recovery rules: a name with '=' before any scheme becomes a
  // scheme, stray '=' and quotes are dropped, and an unterminated quote runs to the end of the
  // value.
  const std::vector<Case> cases = {
      {"bearer with three params",
       {R"(Bearer realm="https://r.example/token",service="r.example",scope="repository:a/b:pull")"},
       {{"Bearer",
         {{"realm", "https://r.example/token"}, {"service", "r.example"}, {"scope", "repository:a/b:pull"}}}}},
      {"quoted value keeps commas and escaped quotes",
       {R"(Bearer scope="repository:a:pull,push", realm="say \"hi\"")"},
       {{"Bearer", {{"scope", "repository:a:pull,push"}, {"realm", "say \"hi\""}}}}},
      {"names are lower-cased, the later one wins",
       {R"(Basic Realm="one", REALM="two")"},
       {{"Basic", {{"realm", "two"}}}}},
      {"two schemes in one value",
       {R"(Basic realm="x", Bearer realm="y")"},
       {{"Basic", {{"realm", "x"}}}, {"Bearer", {{"realm", "y"}}}}},
      {"two values",
       {R"(Basic realm="x")", R"(bearer realm="y")"},
       {{"Basic", {{"realm", "x"}}}, {"bearer", {{"realm", "y"}}}}},
      {"scheme alone", {"Basic"}, {{"Basic", {}}}},
      {"unquoted values and blanks around =",
       {"Bearer realm = https://a/t ,service=s"},
       {{"Bearer", {{"realm", "https://a/t"}, {"service", "s"}}}}},
      {"a name with = before any scheme is a scheme", {"realm=x Basic"}, {{"realm", {}}, {"x", {}}, {"Basic", {}}}},
      {"unterminated quote runs to the end", {R"(Bearer realm="abc, def)"}, {{"Bearer", {{"realm", "abc, def"}}}}},
      {"trailing backslash is kept", {"Bearer realm=\"ab\\"}, {{"Bearer", {{"realm", "ab\\"}}}}},
      {"stray = and quotes are skipped", {R"(= " Basic)"}, {{"Basic", {}}}},
      {"empty and comma-only values", {"", " , ,"}, {}},
      {"empty quoted value", {R"(Bearer realm="")"}, {{"Bearer", {{"realm", ""}}}}},
  };
  for (const auto& c : cases) {
    auto got = ParseChallenges(c.values);
    // Asserting the count first stops a case before the loop below could index past the shorter
    // vector; the case name tells which row failed.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Scheme, c.want[i].Scheme) << c.name;
      EXPECT_EQ(got[i].Params, c.want[i].Params) << c.name;
    }
  }
}

TEST(ParseChallenges, FindMatchesSchemeWithoutCase) {
  auto cs = ParseChallenges({R"(BASIC realm="b", bEaReR realm="t")"});
  const Challenge* bearer = FindChallenge(cs, "bearer");
  ASSERT_NE(bearer, nullptr);
  EXPECT_EQ(bearer->Param("realm"), "t");
  // Param gives an empty string for a name the challenge lacks.
  EXPECT_EQ(bearer->Param("service"), "");
  ASSERT_NE(FindChallenge(cs, "basic"), nullptr);
  EXPECT_EQ(FindChallenge(cs, "digest"), nullptr);
}

}  // namespace
}  // namespace tav::httpx
