// `tav package` against the test panel of both editions: the route every
// format's coordinates lead to, refusals that send nothing, the list columns
// chosen from the rows, the show table and the confirmed delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Fixture for the package tests: one account "alice" owning one repository per format, each named
// after its type in lower case, so GOLANG gives "golang" and every other name matches the --format
// spelling; the account's token goes into token_.
class Package : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    // The repository is named "golang" and not "go", which is why the cases below map format "go"
    // to --repo golang.
    for (const char* type : {"MAVEN", "NPM", "DOCKER", "GOLANG", "RUBY", "PYPI", "NUGET", "CARGO", "HELM"}) {
      p_.AddRepo({.Owner = "alice", .Name = base::ToLower(type), .Type = type});
    }
    token_ = p_.IssueToken("alice");
  }

  // Puts answer under key in the repository's Packages map inside the panel state; the tests then
  // read it back through tav. The keys used here mirror the route with "/api" and the owner and
  // repository segments left out, e.g. "npm/packages/lib/versions" for
  // "/api/npm/packages/{o}npm/lib/versions".
  void Seed(const std::string& repo, const std::string& key, json answer) {
    p_.With([&](panel::State& s) { s.FindRepo("alice", repo)->Packages[key] = answer; });
  }

  // "{o}" becomes the owner segment of the edition.
  std::string Route(std::string path) const {
    // Only the first "{o}" is replaced. Cloud puts the owner before the repository, OS puts
    // nothing: "/api/npm/packages/{o}npm/lib" becomes "/api/npm/packages/alice/npm/lib" on Cloud
    // and "/api/npm/packages/npm/lib" on OS.
    auto pos = path.find("{o}");
    if (pos != std::string::npos) path.replace(pos, 3, Cloud() ? "alice/" : "");
    return path;
  }
};

// The route of each format, mode and coordinate: "<path>[?<route members>]" or
// the refusal, which sends nothing.
TEST_P(Package, CoordinatesChooseTheRouteOrAreRefused) {
  struct Case {
    std::string format;
    std::vector<std::string> args;
    std::string want;  // "GET /api/..." (the route's own query members after "?"), or the message
  };
  // Refusal messages are matched as substrings, so a bare coordinate such as "com.acme::1.0" or
  // ".." only checks that the error quotes the rejected input.
  const Case cases[] = {
      {"maven", {"list"}, "GET /api/mvn/artifacts/{o}maven"},
      {"maven", {"list", "com.acme"}, "GET /api/mvn/artifacts/{o}maven/com.acme"},
      {"maven", {"list", "com.acme:app"}, "GET /api/mvn/artifacts/{o}maven/com.acme/app/versions"},
      {"maven", {"show", "com.acme"}, "GET /api/mvn/groups/{o}maven/com.acme"},
      {"maven", {"show", "com.acme:app:1.0"}, "GET /api/mvn/artifacts/{o}maven/com.acme/app/versions/1.0"},
      {"maven", {"list", "com.acme:app:1.0"}, "list the versions of an artifact without a version"},
      {"maven", {"show", "com.acme:app:1.0:jar"}, "com.acme:app:1.0:jar"},
      {"maven", {"show", "com.acme::1.0"}, "com.acme::1.0"},
      {"maven", {"tags", "com.acme:app"}, "the panel has no tag list for Maven"},
      {"npm", {"list", "@acme/lib"}, "GET /api/npm/scopes/{o}npm/acme/packages/lib/versions"},
      {"npm", {"list", "@acme"}, "GET /api/npm/scopes/{o}npm/acme/packages"},
      {"npm", {"list", "lib"}, "GET /api/npm/packages/{o}npm/lib/versions"},
      {"npm", {"tags", "lib"}, "GET /api/npm/packages/{o}npm/lib/tags"},
      {"npm", {"show", "@acme/lib@2.0.0"}, "GET /api/npm/scopes/{o}npm/acme/packages/lib/versions/2.0.0"},
      {"npm", {"list", "--search", "x"}, "this list cannot be filtered by name; drop --search"},
      {"npm", {"show", "@acme/../x"}, ".."},
      {"docker", {"show", "team/app"}, "GET /api/docker/images/{o}docker/-?image=team/app"},
      {"docker", {"list", "app:1.0"}, "GET /api/docker/images/{o}docker/app/tags/1.0/manifests"},
      {"docker", {"show", "app@sha256:abcd"}, "GET /api/docker/images/{o}docker/app/manifests/sha256:abcd"},
      {"docker", {"delete", "app:1.0", "--yes"}, "DELETE /api/docker/images/{o}docker/app/tags/1.0"},
      {"docker", {"delete", "app@sha256:abcd", "--yes"}, "the panel deletes a Docker image or a tag, not a digest"},
      {"docker", {"tags", "app"}, "Docker tags are a paged list"},
      {"go",
       {"delete", "team/mod@v1.2.3", "--yes"},
       "DELETE /api/go/modules/{o}golang/versions?modulePath=team/mod&version=v1.2.3"},
      {"go", {"show", "team/mod"}, "GET /api/go/modules/{o}golang/info?modulePath=team/mod"},
      {"go", {"show", "team/mod@v1"}, "the panel has no detail for one Go version"},
      {"ruby",
       {"show", "nokogiri@1.16", "--platform", "java"},
       "GET /api/ruby/gems/{o}ruby/nokogiri/versions/1.16?platform=java"},
      {"ruby", {"show", "nokogiri", "--platform", "java"}, "--platform needs a gem version"},
      {"pypi", {"show", "requests", "--platform", "java"}, "--platform only applies to Ruby gems"},
      {"pypi", {"list", "requests"}, "GET /api/pypi/packages/{o}pypi/requests/versions"},
      {"pypi", {"tags", "requests"}, "the panel has no tag list for this format"},
      {"nuget", {"delete", "Lib@1.0", "--yes"}, "DELETE /api/nuget/packages/{o}nuget/Lib/versions/1.0"},
      {"cargo", {"show", "serde@1.0"}, "GET /api/cargo/crates/{o}cargo/serde/versions/1.0"},
      {"helm", {"tags", "web"}, "GET /api/helm/charts/{o}helm/web/tags"},
      {"helm", {"show", ".."}, ".."},
  };
  for (const auto& c : cases) {
    // Clearing first leaves only this run's requests in the record, so a count of one really means
    // one request per command.
    p_.ClearRequests();
    std::vector<std::string> args = {"package"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // --format is always given, so the route comes from the flag without reading the repository;
    // the "go" format's repository is "golang".
    args.insert(args.end(), {"--repo", c.format == "go" ? "golang" : c.format, "--format", c.format});
    auto r = Tav(args);
    std::string what = base::Join(args, " ");
    auto sent = Sent();
    // A want that starts with a method names a route to compare; anything else is a refusal
    // message.
    if (c.want.rfind("GET ", 0) == 0 || c.want.rfind("DELETE ", 0) == 0) {
      ASSERT_EQ(sent.size(), 1u) << what << "\n" << r.err;
      std::string query;
      // The paging members page, size and sort are dropped, so want carries only the route's own
      // members. Docker show, for example, must give exactly "?image=team/app" after the path.
      for (const auto& [k, v] : sent[0].Query) {
        if (k == "page" || k == "size" || k == "sort") continue;
        query += (query.empty() ? "?" : "&") + k + "=" + v;
      }
      EXPECT_EQ(sent[0].Method + " " + sent[0].Path + query, Route(c.want)) << what;
      // Every list that reaches the panel must ask for pages of 100.
      if (sent[0].Method == "GET" && c.args[0] == "list") {
        EXPECT_EQ(sent[0].QueryValue("size"), "100") << what;
      }
    } else {
      // A refusal is a usage error, exit 2, and is checked against p_.Requests(), the panel's
      // whole record, so not even a repository lookup may have been sent.
      EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.want)) << what;
      EXPECT_THAT(p_.Requests(), IsEmpty()) << what;
    }
  }
}

// --format takes the other spellings of a format, the coordinate one
// included, in any case; the route is then chosen without reading the
// repository.
TEST_P(Package, FormatTakesTheOtherSpellings) {
  struct Case {
    std::string format;
    std::vector<std::string> args;
    std::string want;
  };
  // The spellings differ in case and surrounding spaces (" Mvn "), and GOLANG is accepted for the
  // go routes. The query is not compared here, so the Go route's modulePath member goes unchecked.
  const Case cases[] = {
      {"mvn", {"list", "com.acme", "--repo", "maven"}, "GET /api/mvn/artifacts/{o}maven/com.acme"},
      {" Mvn ",
       {"show", "com.acme:app:1.0", "--repo", "maven"},
       "GET /api/mvn/artifacts/{o}maven/com.acme/app/versions/1.0"},
      {"GOLANG", {"show", "team/mod", "--repo", "golang"}, "GET /api/go/modules/{o}golang/info"},
  };
  for (const auto& c : cases) {
    p_.ClearRequests();
    // Each case carries its own --repo, so only --format is appended.
    std::vector<std::string> args = {"package"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--format", c.format});
    auto r = Tav(args);
    std::string what = base::Join(args, " ");
    auto sent = Sent();
    // Exactly one request: the route was chosen without first reading the repository.
    ASSERT_EQ(sent.size(), 1u) << what << "\n" << r.err;
    EXPECT_EQ(sent[0].Method + " " + sent[0].Path, Route(c.want)) << what;
  }
}

TEST_P(Package, FormatIsReadFromTheRepositoryWithoutFlag) {
  // Seeded so that the list has a row to print once the format is found.
  Seed("npm", "npm/packages/lib/versions", json::array({{{"version", "1.0.0"}}}));
  auto r = Tav({"package", "list", "lib", "--repo", "npm"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --format three requests are expected in order: the repository, its settings, then the
  // list route with its paging members.
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET " + Own("npm"), "GET " + Own("npm") + "/settings",
                                         "GET " + Route("/api/npm/packages/{o}npm/lib/versions?page=0&size=100")));

  p_.ClearRequests();
  // A repository name with ".." is refused before anything is sent.
  r = Tav({"package", "list", "--repo", "../x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(p_.Requests(), IsEmpty());
  // Without --repo the command fails as a usage error and sends nothing.
  r = Tav({"package", "list"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("--repo is required; it names the repository that holds the packages"));
  EXPECT_THAT(p_.Requests(), IsEmpty());
}

TEST_P(Package, ListColumnsComeFromTheRows) {
  // The rows differ in shape: one has no version and holds an array in "files", and the other has
  // an empty version and a null size.
  Seed("pypi", "pypi/packages",
       json::array({{{"size", 12}, {"createdAt", "2026-03-01T00:00:00Z"}, {"name", "requests"}, {"files", {1, 2}}},
                    {{"name", "six"}, {"version", ""}, {"size", nullptr}}}));
  auto r = Tav({"package", "list", "--repo", "pypi", "--format", "pypi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The columns come out as name, version, size, createdAt and "files" is not among them. A
  // missing key, an empty string and null all print as "-".
  EXPECT_EQ(r.out, "requests\t-\t12\t2026-03-01T00:00:00Z\nsix\t-\t-\t-\n");

  // On a terminal a header row is added, with the column names in upper case.
  auto pty = TavPty({"package", "list", "--repo", "pypi", "--format", "pypi"});
  EXPECT_THAT(pty.output, HasSubstr("NAME"));
  EXPECT_THAT(pty.output, HasSubstr("VERSION"));
  EXPECT_THAT(pty.output, HasSubstr("CREATEDAT"));

  // Structured output prints the rows as the server sent them, numbers exactly.
  Seed("pypi", "pypi/packages", json::parse(R"([{"name":"big","downloads":12345678901234567890}])"));
  r = Tav({"package", "list", "--repo", "pypi", "--format", "pypi", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("12345678901234567890"));

  // An empty list still prints "[]" in JSON rather than nothing.
  Seed("pypi", "pypi/packages", json::array());
  r = Tav({"package", "list", "--repo", "pypi", "--format", "pypi", "--output", "json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_P(Package, ShowPrintsFieldsOnOneLine) {
  // One long value and one value with a line break, to show how show shortens and flattens fields.
  Seed("helm", "helm/charts/web", {{"name", "web"}, {"description", std::string(200, 'd')}, {"notes", "a\nb"}});
  auto r = Tav({"package", "show", "web", "--repo", "helm", "--format", "helm"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Fields come sorted by key, tab-separated. The 200-character description is cut to 120
  // characters plus "...", and the newline in notes becomes a space.
  EXPECT_EQ(r.out, "description\t" + std::string(120, 'd') + "...\nname\tweb\nnotes\ta b\n");
  // --jq gives the raw value, so the newline in notes is kept.
  r = Tav({"package", "show", "web", "--repo", "helm", "--format", "helm", "--jq", ".notes"});
  EXPECT_EQ(r.out, "a\nb\n");
}

TEST_P(Package, TagsOfAnNpmPackage) {
  Seed("npm", "npm/packages/lib/tags", json::array({"latest", "next"}));
  auto r = Tav({"package", "tags", "lib", "--repo", "npm", "--format", "npm", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each tag string becomes an object with a single "tag" member.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"tag":"latest"},{"tag":"next"}])"));
}

TEST_P(Package, DeleteAsksAndReports) {
  // Both the artifact and its version are seeded; after both deletes below the repository's
  // Packages map must be empty.
  Seed("maven", "mvn/artifacts/com.acme/app", json::object());
  Seed("maven", "mvn/artifacts/com.acme/app/versions/1.0", json::object());

  // Without a terminal and without --yes nothing is sent.
  auto r = Tav({"package", "delete", "com.acme:app:1.0", "--repo", "maven", "--format", "maven"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(Sent(), IsEmpty());

  // Answering "n" to the prompt ends with exit 1. The question names the coordinate, the
  // repository and the panel's host:port.
  auto pty = TavPty({"package", "delete", "com.acme:app", "--repo", "maven", "--format", "maven"},
                    {{"? This cannot be undone. [y/N]: ", "n\n"}});
  EXPECT_EQ(pty.exit_code, 1) << pty.output;
  EXPECT_THAT(pty.output, HasSubstr("Delete all versions of com.acme:app from the repository \"maven\" on " +
                                    p_.HostPort() + "? This cannot be undone."));
  EXPECT_THAT(Sent(), IsEmpty());

  r = Tav(
      {"package", "delete", "com.acme:app:1.0", "--repo", "maven", "--format", "maven", "--yes", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The report goes to stderr, and the JSON record of the deletion goes to stdout.
  EXPECT_EQ(r.err, "Deleted com.acme:app:1.0 from the repository \"maven\".\n");
  EXPECT_EQ(json::parse(r.out), json({{"repo", "maven"}, {"package", "com.acme:app:1.0"}, {"deleted", true}}));

  r = Tav({"package", "delete", "com.acme:app", "--repo", "maven", "--format", "maven", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --output json, stdout stays empty and only the stderr report appears.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Deleted all versions of com.acme:app from the repository \"maven\".\n");
  EXPECT_TRUE(p_.With([](panel::State& s) { return s.FindRepo("alice", "maven")->Packages.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Editions, Package, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
