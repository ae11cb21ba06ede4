/*
 * Table tests for the package cell helpers: scalar over raw literals, listColumns for column
 * order, the seven-column cap and the NAME fallback, and fields for sorting, flattening and
 * cutting.
 */
#include "cmd/packagecmd/cells.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tav::packagecmd {
namespace {

using ::testing::ElementsAre;

// Each value is stored as raw JSON text, so a string must carry its own quotes, as in R"("a")".
api::PackageItem Row(std::initializer_list<std::pair<const std::string, std::string>> members) {
  api::PackageItem item;
  for (const auto& [k, v] : members) item[k] = api::RawJSON{v};
  return item;
}

std::vector<std::string> Headers(const std::vector<render::Column<api::PackageItem>>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.push_back(c.Header);
  return out;
}

TEST(Scalar, CellTextOfRawValues) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // The long integer and "1.50" check that numbers pass through unconverted. The unterminated
  // string fails to decode and gives nothing.
  const Case cases[] = {
      {R"("1.0.0")", "1.0.0"},
      {R"("")", "-"},
      {"null", "-"},
      {"12345678901234567890", "12345678901234567890"},
      {"1.50", "1.50"},
      {"true", "true"},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"", std::nullopt},
      {R"("\u00e9")", "\u00e9"},
      {R"("broken)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar(api::RawJSON{c.raw}), c.want) << c.raw;
}

// The map sorts the members as createdAt, name, size, version, yet the headers follow the
// candidate list. So cols[2] is SIZE.
TEST(ListColumns, CandidateOrderNotRowOrder) {
  auto rows = std::vector<api::PackageItem>{
      Row({{"createdAt", R"("2026-03-01T00:00:00Z")"}, {"size", "10"}, {"version", R"("1.0")"}, {"name", R"("a")"}})};
  auto cols = listColumns(rows);
  EXPECT_THAT(Headers(cols), ElementsAre("NAME", "VERSION", "SIZE", "CREATEDAT"));
  EXPECT_EQ(cols[2].Value(rows[0]), "10");
}

// modulePath counts even though it is null, because scalar gives "-". scope and tag do not count,
// since they are an object and an array. lastUpdatedAt would be the eighth column and is cut.
// cols[1] on row b, which lacks packageId, gives "-". cols[4] on the null modulePath also gives
// "-".
TEST(ListColumns, AtMostSevenAndOnlyScalars) {
  auto rows = std::vector<api::PackageItem>{
      Row({{"name", R"("a")"},
           {"packageId", R"("p")"},
           {"groupName", R"("g")"},
           {"artifactName", R"("x")"},
           {"modulePath", "null"},
           {"scope", R"({"o":1})"},
           {"tag", "[]"},
           {"version", R"("1")"},
           {"versionName", R"("v")"},
           {"lastUpdatedAt", R"("t")"}}),
      Row({{"name", R"("b")"}, {"scope", R"({"o":2})"}}),
  };
  auto cols = listColumns(rows);
  EXPECT_THAT(Headers(cols),
              ElementsAre("NAME", "PACKAGEID", "GROUPNAME", "ARTIFACTNAME", "MODULEPATH", "VERSION", "VERSIONNAME"));
  EXPECT_EQ(cols[1].Value(rows[1]), "-");
  EXPECT_EQ(cols[4].Value(rows[0]), "-");
}

TEST(ListColumns, NameAloneWhenNothingQualifies) {
  EXPECT_THAT(Headers(listColumns({})), ElementsAre("NAME"));
  auto rows = std::vector<api::PackageItem>{Row({{"files", "[1,2]"}})};
  auto cols = listColumns(rows);
  EXPECT_THAT(Headers(cols), ElementsAre("NAME"));
  EXPECT_EQ(cols[0].Value(rows[0]), "-");
}

// Byte order puts "Big" before "a". The escaped newline and tab become spaces only after decoding.
TEST(Fields, SortedOneLineAndCut) {
  std::string long_text(200, 'x');
  auto got = fields(
      Row({{"z", R"("a\nb\tc")"}, {"Big", R"("é)" + long_text + R"(")"}, {"files", R"([1, 2])"}, {"a", "null"}}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "Big");
  EXPECT_EQ(got[0].Value, "é" + std::string(119, 'x') + "...");
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[1].Value, "-");
  EXPECT_EQ(got[2].Value, "[1, 2]");
  EXPECT_EQ(got[3].Value, "a b c");
}

}  // namespace
}  // namespace tav::packagecmd
