/*
 * Tests the format table and its lookups: the listing order and the join of names, the wrap
 * placement in help texts, lookups by name, alias and coordinate spelling, and the usage error for
 * an unknown format. One test walks every panel constant to check that it has a row whose name
 * parses back to the same value.
 */
#include "api/repotypes.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/records.h"
#include "base/error.h"
#include "errs/errs.h"

namespace tav::api {
namespace {

TEST(RepoTypes, NamesInListingOrder) {
  EXPECT_EQ(RepoTypeNames(", "), "maven, npm, pypi, docker, cargo, nuget, go, helm, ruby");
  EXPECT_EQ(RepoTypeNames(", ", " or "), "maven, npm, pypi, docker, cargo, nuget, go, helm or ruby");
}

// Help texts wrapped by hand break the list where their line ends.
TEST(RepoTypes, NamesWrappedAfterTheFirstOnes) {
  // 0 and 9 both leave the list unbroken: 0 never matches, and nine names have no tenth position
  // to break before.
  const std::pair<std::size_t, std::string> cases[] = {
      {1, "maven,\nnpm, pypi, docker, cargo, nuget, go, helm, ruby"},
      {5, "maven, npm, pypi, docker, cargo,\nnuget, go, helm, ruby"},
      {8, "maven, npm, pypi, docker, cargo, nuget, go, helm,\nruby"},
      {0, "maven, npm, pypi, docker, cargo, nuget, go, helm, ruby"},
      {9, "maven, npm, pypi, docker, cargo, nuget, go, helm, ruby"},
  };
  for (const auto& [first_line, want] : cases) EXPECT_EQ(RepoTypeNamesWrapped(first_line), want) << first_line;
}

TEST(RepoTypes, LookupBySpelling) {
  struct Case {
    std::string text;
    bool ref_alias;
    std::string type;  // empty: unknown
  };
  // "gems" is refused even with ref_alias, since only the table's own spellings count, not the
  // plural forms. Empty text matches nothing.
  const Case cases[] = {
      {"npm", false, "NPM"},  {" GoLang ", false, "GOLANG"}, {"go", false, "GOLANG"}, {"mvn", false, ""},
      {"mvn", true, "MAVEN"}, {"Ruby", false, "RUBY"},       {"gems", true, ""},      {"", false, ""},
      {"npm2", false, ""},
  };
  for (const auto& c : cases) {
    const RepoTypeInfo* row = RepoTypeByName(c.text, c.ref_alias);
    EXPECT_EQ(row == nullptr ? "" : std::string(row->Type), c.type) << c.text;
  }
}

// RepoTypeByName is expected to return the very row pointer from RepoTypeOf, since both point into
// the same static table.
TEST(RepoTypes, EveryPanelTypeHasOneRowAndARouteFamily) {
  for (std::string_view type : {kRepoTypeMaven, kRepoTypeNPM, kRepoTypePyPI, kRepoTypeDocker, kRepoTypeCargo,
                                kRepoTypeNuGet, kRepoTypeGolang, kRepoTypeHelm, kRepoTypeRuby}) {
    const RepoTypeInfo* row = RepoTypeOf(type);
    ASSERT_NE(row, nullptr) << type;
    EXPECT_FALSE(row->RouteKind.empty()) << type;
    EXPECT_EQ(RepoTypeByName(row->Name), row) << type;
    auto parsed = ParseRepoType(row->Name);
    ASSERT_TRUE(parsed.ok()) << type;
    EXPECT_EQ(*parsed, type);
  }
  EXPECT_EQ(RepoTypeOf("npm"), nullptr);  // the panel's values are compared exactly
}

TEST(ParseRepoType, MapsTypedNamesToTheServers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"maven", "MAVEN"},      {"MVN", "MAVEN"},   {"npm", "NPM"},     {"pypi", "PYPI"},
      {"Docker", "DOCKER"},    {"cargo", "CARGO"}, {"nuget", "NUGET"}, {"go", "GOLANG"},
      {" GoLang\t", "GOLANG"}, {"helm", "HELM"},   {"ruby", "RUBY"},   {"GOLANG", "GOLANG"},
  };
  for (const auto& [typed, want] : cases) {
    auto type = ParseRepoType(typed);
    ASSERT_TRUE(type.ok()) << typed;
    EXPECT_EQ(*type, want);
  }
  // The quoted text keeps its blanks, so the message shows the input exactly as it was typed.
  auto bad = ParseRepoType(" gems ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            R"(unknown repository format " gems "; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby)");
  EXPECT_TRUE(base::IsKind<errs::UsageError>(bad.error()));
}

// The flags that name a repository's format take the names and "golang",
// but not the coordinate spelling "mvn"; the refusal quotes the text as
// typed.
TEST(ParseRepoType, WithoutTheCoordinateSpellings) {
  struct Case {
    std::string text;
    bool ref_alias;
    std::string want;  // empty: refused
  };
  // "mvn" is accepted only with ref_alias, while "golang" is an alias accepted either way.
  const Case cases[] = {
      {"mvn", true, "MAVEN"},        {" Mvn ", true, "MAVEN"}, {"maven", false, "MAVEN"},
      {" GoLang ", false, "GOLANG"}, {"go", false, "GOLANG"},  {"mvn", false, ""},
      {" MVN", false, ""},           {"", false, ""},          {"", true, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseRepoType(c.text, c.ref_alias);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), "unknown repository format \"" + c.text +
                                           "\"; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby");
      EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error())) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tav::api
