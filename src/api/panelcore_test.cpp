#include "api/panelcore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tav::api {
namespace {

// An edition that answers from a table of "path?query" texts and records
// what was asked.
struct TableEdition {
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;

  PanelEdition Make() {
    return PanelEdition{
        [this](const base::Context&, const std::string& path,
               const base::url::Values& query) -> base::Result<std::string> {
          std::string target = path + "?" + query.Encode();
          asked.push_back(target);
          auto it = answers.find(target);
          if (it == answers.end()) return base::Error::New("no answer for " + target);
          return it->second;
        },
        [](const base::url::Values& fixed, const base::url::Values& page) {
          base::url::Values q = fixed;
          for (const auto& [name, values] : page.map()) {
            for (const auto& v : values) q.Add(name, v);
          }
          return q;
        },
        [](const std::string& path, const base::Error& err) { return base::Errorf("GET %s: %w", path, err); },
    };
  }
};

struct Outcome {
  std::vector<std::string> names;
  base::Error err;
};

Outcome Names(const base::Seq<PackageItem>& seq) {
  Outcome out;
  seq([&](const PackageItem& item, const base::Error& err) {
    if (err) {
      out.err = err;
      return false;
    }
    auto it = item.find("name");
    out.names.push_back(it == item.end() ? "" : it->second.Text);
    return true;
  });
  return out;
}

PackageTarget Target(bool searchable) {
  PackageTarget t;
  t.Path = "/api/npm/packages/libs";
  t.Route.Query.Set("kind", "all");
  t.Route.Searchable = searchable;
  return t;
}

TEST(PanelCore, ListsPagesWithTheEditionsQueryAndSearch) {
  TableEdition ed;
  ed.answers["/api/npm/packages/libs?kind=all&page=0&q=le&size=1"] =
      R"({"content":[{"name":"left-pad"}],"page":{"number":0,"totalPages":2}})";
  ed.answers["/api/npm/packages/libs?kind=all&page=1&q=le&size=1"] =
      R"({"content":[{"name":"leftish","n":123456789012345678901234567890}],"page":{"number":1,"totalPages":2}})";
  Outcome got = Names(ListPackages(base::Context(), ed.Make(), Target(true), {.Q = "le"}, {.Size = 1}));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.names, (std::vector<std::string>{R"("left-pad")", R"("leftish")"}));
  EXPECT_EQ(ed.asked.size(), 2u);
}

TEST(PanelCore, FailuresBeforeAndDuringTheList) {
  TableEdition ed;
  Outcome refused = Names(ListPackages(base::Context(), ed.Make(), Target(false), {.Q = "x"}, {}));
  EXPECT_EQ(refused.err.Message(), "this list cannot be filtered by name; drop --search");
  Outcome no_target = Names(ListPackages(base::Context(), ed.Make(), base::Error::New("bad repository name"), {}, {}));
  EXPECT_EQ(no_target.err.Message(), "bad repository name");
  EXPECT_TRUE(ed.asked.empty());

  ed.answers["/api/npm/packages/libs?kind=all&page=0&size=100"] = "<html>";
  Outcome bad = Names(ListPackages(base::Context(), ed.Make(), Target(false), {}, {}));
  EXPECT_EQ(bad.err.Message(),
            "GET /api/npm/packages/libs: decoding a list answer: expected a JSON array or object, got \"<\"");
}

TEST(PanelCore, TagsAreOneAnswer) {
  TableEdition ed;
  ed.answers["/api/npm/packages/libs?kind=all"] = R"([{"name":"latest"}])";
  auto tags = ListPackageTags(base::Context(), ed.Make(), Target(false));
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().at("name").Text, R"("latest")");
}

}  // namespace
}  // namespace tav::api
