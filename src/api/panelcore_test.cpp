/*
 * Tests the panel core calls (package and tag lists, repository routes, key stores, repository
 * reads, creation and token secrets) against a PanelEdition whose Call answers from a table.
 * TableEdition::Make wires the edition's hooks to that table, and each test fills answers or
 * refusals, runs one or more calls and checks both their results and the targets recorded in
 * asked. Because asked keeps every request in order, a test can show that a call was refused
 * before it reached the server, or which follow-up reads it made. Names drains a package sequence
 * into the raw name texts or its first error.
 */
#include "api/panelcore.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.h"

namespace tav::api {
namespace {

// An edition that answers from a table and records what was asked: a GET
// by "path?query", any other method by "METHOD path?query" (no "?" without
// a query). A target in refusals is answered with that HTTP status.
struct TableEdition {
  // Keyed by the full target as Call builds it; the tests write query names in the order Encode
  // produces them, e.g. kind=all&page=0&q=le&size=1.
  std::map<std::string, std::string> answers;
  std::map<std::string, int> refusals;
  // Given back with every answer; the deploy-token test sets it so that the created token's ID can
  // be read from it.
  std::string location;
  std::vector<std::string> asked;

  // The hooks capture this, so the TableEdition must outlive every edition made from it, and all
  // of them record into the same asked list.
  PanelEdition Make() {
    PanelEdition e;
    e.Call = [this](const base::Context&, const std::string& method, const std::string& path,
                    const base::url::Values& query, const std::optional<Body>&, bool) -> base::Result<PanelAnswer> {
      std::string target = path;
      if (!query.map().empty()) target += "?" + query.Encode();
      if (method != "GET") target = method + " " + target;
      asked.push_back(target);
      // Refusals are looked up before answers, so a target present in both is refused; the status
      // and a "{}" body become the failed result through errs::Decode.
      if (auto refused = refusals.find(target); refused != refusals.end()) {
        return errs::Decode(refused->second, "{}", [](const std::string& t) { return t; });
      }
      auto it = answers.find(target);
      // A target with no table entry fails the call, so an unexpected request shows up as an error
      // naming that target.
      if (it == answers.end()) return base::Error::New("no answer for " + target);
      return PanelAnswer{it->second, location};
    };
    // The page parameters are added after the fixed ones with Add, so a name present in both keeps
    // both values.
    e.PageQuery = [](const base::url::Values& fixed, const base::url::Values& page) {
      base::url::Values q = fixed;
      for (const auto& [name, values] : page.map()) {
        for (const auto& v : values) q.Add(name, v);
      }
      return q;
    };
    // Only the path is named here, without the query: the decode-failure test expects "GET
    // /api/npm/packages/libs: ..." although the request carried page and size.
    e.PageDecodeFailure = [](const std::string& path, const base::Error& err) {
      return base::Errorf("GET %s: %w", path, err);
    };
    e.AnswerDecodeFailure = [](const std::string& method, const std::string& path, const base::Error& err) {
      return base::Errorf("%s %s: %w", method, path, err);
    };
    // The test with an empty owner expects this exact text from the repository and package routes.
    e.UnknownOwner = [] { return base::Error::New("owner not known"); };
    return e;
  }
};

struct Outcome {
  std::vector<std::string> names;
  base::Error err;
};

// Returning false on the first error stops the sequence, so out.err holds only that error. The
// names are raw JSON texts, quotes included (R"("left-pad")"), and an item without a name adds "".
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

// A package list at a fixed path with the fixed query kind=all; searchable decides whether a name
// filter is accepted or refused.
PackageTarget Target(bool searchable) {
  PackageTarget t;
  t.Path = "/api/npm/packages/libs";
  t.Route.Query.Set("kind", "all");
  t.Route.Searchable = searchable;
  return t;
}

// With Size 1 and totalPages 2, two pages are fetched, page=0 and then page=1, each with q=le
// merged into the fixed kind=all. The 30-digit number in the second item still lets the listing
// succeed.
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

// Both early failures happen before any request: a name filter on an unsearchable target, and a
// target that is already an error. asked stays empty. The third case uses the default page size of
// 100 and fails while decoding the "<html>" answer.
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

// The tag list is a single GET with only the fixed query, no page or size, and its answer is a
// JSON array.
TEST(PanelCore, TagsAreOneAnswer) {
  TableEdition ed;
  ed.answers["/api/npm/packages/libs?kind=all"] = R"([{"name":"latest"}])";
  auto tags = ListPackageTags(base::Context(), ed.Make(), Target(false));
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().at("name").Text, R"("latest")");
}

// No owner gives no segment, and "me" goes after "repos" or after the format and kind segments. An
// empty owner is refused before any request, in two different ways. RepoRoute builds a path
// without asking, so asked holds only the key-store list and then the package list.
TEST(PanelCore, OwnerSegmentOfRepositoryRoutes) {
  struct Case {
    std::optional<std::string> owner;
    std::string repo_route, key_store_list, package_list;  // an error text when refused
  };
  const Case cases[] = {
      {std::nullopt, "/api/repos/libs/settings", "/api/mvn/key-stores/libs?page=0&size=100",
       "/api/helm/charts/libs?page=0&size=100"},
      {"me", "/api/repos/me/libs/settings", "/api/mvn/key-stores/me/libs?page=0&size=100",
       "/api/helm/charts/me/libs?page=0&size=100"},
      // Repository and package routes are refused with the edition's error;
      // the key-store route as an empty segment.
      {"", "owner not known", "invalid path segment \"\"", "owner not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner.value_or("(none)"));
    TableEdition ed;
    PanelEdition edition = ed.Make();
    edition.Owner = c.owner;
    auto route = RepoRoute(edition, "libs", {"settings"});
    EXPECT_EQ(route.ok() ? *route : route.error().Message(), c.repo_route);

    auto stores = base::Collect(ListKeyStores(base::Context(), edition, "libs", {}));
    auto packages = base::Collect(ListPackages(
        base::Context(), edition, PackageTargetFor(edition, "libs", "HELM", RouteMode::kList, PackageRef()), {}, {}));
    if (c.owner && c.owner->empty()) {
      ASSERT_FALSE(stores.ok());
      EXPECT_EQ(stores.error().Message(), c.key_store_list);
      ASSERT_FALSE(packages.ok());
      EXPECT_EQ(packages.error().Message(), c.package_list);
      EXPECT_TRUE(ed.asked.empty());
    } else {
      EXPECT_EQ(ed.asked, (std::vector<std::string>{c.key_store_list, c.package_list}));
    }
  }
}

// The settings read is refused with 403, so SettingsHidden is set either way and DiskUsage comes
// from the repository answer. Snapshots and Releases keep the values from that answer only when
// RepoAnswerHasSettings says the answer carries them; otherwise they stay false.
TEST(PanelCore, RepositoryAnswerSettingsAreTheEditionsChoice) {
  // The credential may not see the settings: what the repository's own
  // answer said of them is kept only where that answer carries them.
  for (bool has_settings : {true, false}) {
    SCOPED_TRACE(has_settings);
    TableEdition ed;
    ed.answers["/api/repos/libs"] = R"({"name":"libs","diskUsage":5,"snapshots":true,"releases":true})";
    ed.refusals["/api/repos/libs/settings"] = 403;
    PanelEdition edition = ed.Make();
    edition.RepoAnswerHasSettings = has_settings;
    auto got = GetRepo(base::Context(), edition, "libs");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->SettingsHidden);
    EXPECT_EQ(got->DiskUsage, 5);
    EXPECT_EQ(got->Snapshots, has_settings);
    EXPECT_EQ(got->Releases, has_settings);
  }
}

// The listed row names owner "acme", but Owner keeps it only when the edition has an owner;
// without one it is left empty.
TEST(PanelCore, RepositoryListRowsKeepTheirOwnerOnlyWhereRoutesHaveOne) {
  for (const std::optional<std::string>& owner : {std::optional<std::string>(), std::optional<std::string>("me")}) {
    TableEdition ed;
    ed.answers["/api/repos?page=0&size=100"] = R"([{"owner":"acme","name":"libs"}])";
    PanelEdition edition = ed.Make();
    edition.Owner = owner;
    auto rows = base::Collect(ListRepos(base::Context(), edition, {}, {}));
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().Owner, owner ? "acme" : "");
  }
}

// The create answer "{}" carries no name. With an empty UnnamedRepoCreated, CreateRepo reads the
// requested name back, first the repository and then its settings. Otherwise it fails with that
// text after the POST alone.
TEST(PanelCore, CreateAnswerWithoutANameIsReadBackOrRefused) {
  RepoCreate create;
  create.Name = "libs";
  struct Case {
    std::string unnamed;  // the edition's error; empty: read back the requested name
    std::vector<std::string> asked;
    std::string err;
  };
  const Case cases[] = {
      {"", {"POST /api/repos", "/api/repos/libs", "/api/repos/libs/settings"}, ""},
      {"not named", {"POST /api/repos"}, "not named"},
  };
  for (const Case& c : cases) {
    TableEdition ed;
    ed.answers["POST /api/repos"] = "{}";
    ed.answers["/api/repos/libs"] = R"({"name":"libs"})";
    ed.answers["/api/repos/libs/settings"] = "{}";
    PanelEdition edition = ed.Make();
    edition.UnnamedRepoCreated = c.unnamed;
    auto got = CreateRepo(base::Context(), edition, create);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.err);
    EXPECT_EQ(ed.asked, c.asked);
  }
}

// Each of the three answers lacks a usable secret: the create answer has no token, the rotation's
// token is an object, and the access-token rotation is "{}". SecretAnswerFailure is told each
// time. An empty error accepts the answer with an empty Token, and any other error becomes the
// call's result. The created ID "9" comes from the location.
TEST(PanelCore, AnswersWithoutASecretAreJudgedByTheEdition) {
  struct Told {
    SecretAnswer what;
    std::string path, repo;
    bool decode_failed;
  };
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    TableEdition ed;
    ed.location = "/api/repos/libs/deploy-tokens/9";
    ed.answers["POST /api/repos/libs/deploy-tokens"] = R"({"username":"u"})";
    ed.answers["POST /api/repos/libs/deploy-tokens/9/actions/rotate"] = R"({"token":"x"})";
    ed.answers["POST /api/profile/access-tokens/3/actions/rotate"] = "{}";
    std::vector<Told> told;
    PanelEdition edition = ed.Make();
    edition.SecretAnswerFailure = [&](SecretAnswer what, const std::string& path, const std::string& repo,
                                      const base::Error& decode) {
      // True only when a decode error came with the answer, which here is the deploy-token
      // rotation alone.
      told.push_back({what, path, repo, static_cast<bool>(decode)});
      return accept ? base::Error() : base::Error::New("no secret");
    };

    auto created = CreateDeployToken(base::Context(), edition, "libs", DeployTokenCreate());
    auto rotated = RotateDeployToken(base::Context(), edition, "libs", "9");
    auto access = RotateAccessToken(base::Context(), edition, "3");
    if (accept) {
      ASSERT_TRUE(created.ok()) << created.error().Message();
      EXPECT_EQ(created->ID, "9");
      EXPECT_EQ(created->Username, "u");
      EXPECT_TRUE(created->Token.IsEmpty());
      ASSERT_TRUE(rotated.ok()) << rotated.error().Message();
      EXPECT_TRUE(rotated->Token.IsEmpty());
      EXPECT_TRUE(access.ok());
    } else {
      EXPECT_EQ(created.error().Message(), "no secret");
      EXPECT_EQ(rotated.error().Message(), "no secret");
      EXPECT_EQ(access.error().Message(), "no secret");
    }
    // The rotation answers an object where the new token should be a text.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].what, SecretAnswer::kDeployTokenCreated);
    EXPECT_EQ(told[0].path, "/api/repos/libs/deploy-tokens");
    EXPECT_EQ(told[0].repo, "libs");
    EXPECT_FALSE(told[0].decode_failed);
    EXPECT_EQ(told[1].what, SecretAnswer::kDeployTokenRotated);
    EXPECT_TRUE(told[1].decode_failed);
    EXPECT_EQ(told[2].what, SecretAnswer::kAccessTokenRotated);
    EXPECT_EQ(told[2].repo, "");
    EXPECT_FALSE(told[2].decode_failed);
  }
}
}  // namespace
}  // namespace tav::api
