#include "api/repotypes.h"

#include <gtest/gtest.h>

#include "api/packageref.h"
#include "api/records.h"

namespace tav::api {
namespace {

TEST(RepoTypes, NamesInListingOrder) {
  EXPECT_EQ(RepoTypeNames(", "), "maven, npm, pypi, docker, cargo, nuget, go, helm, ruby");
  EXPECT_EQ(RepoTypeNames(", ", " or "), "maven, npm, pypi, docker, cargo, nuget, go, helm or ruby");
}

TEST(RepoTypes, LookupBySpelling) {
  struct Case {
    std::string text;
    bool ref_alias;
    std::string type;  // empty: unknown
  };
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

}  // namespace
}  // namespace tav::api
