// `tav repo` against the test panel of both editions: every output form,
// confirmations on a terminal and in scripts, lazy paging, the Tavrin Cloud
// owner lookup, and what reaches the terminal from the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "panel/panel.h"
#include "testutil/process.h"
#include "testutil/pty.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Each test starts from a panel with two accounts and three repositories and acts with a token of
// the first account; results are checked through tav's output and the requests the panel recorded.
class Repo : public e2e::PanelTest {
 protected:
  void SetUp() override {
    // GetParam is the edition, OS or Cloud, from the instantiation at the end.
    p_.Start(GetParam());
    p_.AddAccount({.Username = "alice"});
    p_.AddAccount({.Username = "acme"});
    // 5545 bytes show as "5.4 KiB" (5545 / 1024 ≈ 5.42); the creation time shows as its date only
    // in tables and in full in JSON.
    p_.AddRepo({.Owner = "alice",
                .Name = "libs",
                .Description = "npm packages",
                .Type = "NPM",
                .DiskUsage = 5545,
                .CreatedAt = base::Time::Date(2026, 3, 1, 23, 30)});
    // 73400320 is 70 × 1048576, shown as "70.0 MiB"; the empty description shows as "-" in tables.
    p_.AddRepo({.Owner = "alice",
                .Name = "images",
                .Description = "",
                .Type = "DOCKER",
                .Private = true,
                .DiskUsage = 73400320,
                .CreatedAt = base::Time::Date(2026, 3, 4, 9, 30)});
    // Another account's repository that alice may only read.
    p_.AddRepo({.Owner = "acme",
                .Name = "shared",
                .Description = "shared by acme",
                .Type = "MAVEN",
                .DiskUsage = 1048576,
                .CreatedAt = base::Time::Date(2026, 3, 6, 9, 30),
                .Users = {{"alice", panel::Permission{true, false, false}}}});
    // Every Tav call acts as this account; the other account's repository above (1048576 bytes,
    // "1.0 MiB") is reachable only through the read permission it grants.
    token_ = p_.IssueToken("alice");
  }

  // Looks a name up directly in the panel state, under any owner, so checks do not depend on tav
  // reading it back.
  bool Exists(const std::string& name) {
    return p_.With([&](panel::State& s) {
      for (const auto& r : s.Repos) {
        if (r.Name == name) return true;
      }
      return false;
    });
  }
};

TEST_P(Repo, ListInEveryForm) {
  // To a pipe: tab-separated rows without a header; Cloud adds the owner first.
  auto table = Tav({"repo", "list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  std::string rows =
      "libs\tnpm\tpublic\t5.4 KiB\t2026-03-01\tnpm packages\n"
      "images\tdocker\tprivate\t70.0 MiB\t2026-03-04\t-\n"
      "shared\tmaven\tpublic\t1.0 MiB\t2026-03-06\tshared by acme\n";
  if (Cloud()) {
    rows =
        "alice\tlibs\tnpm\tpublic\t5.4 KiB\t2026-03-01\tnpm packages\n"
        "alice\timages\tdocker\tprivate\t70.0 MiB\t2026-03-04\t-\n"
        "acme\tshared\tmaven\tpublic\t1.0 MiB\t2026-03-06\tshared by acme\n";
  }
  // Rows come in the order the panel returns them; an empty description becomes "-".
  EXPECT_EQ(table.out, rows);

  // On a terminal: aligned, with the header.
  auto tty = TavPty({"repo", "list"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  // On the terminal lines end with "\r\n", and each column is padded to its widest cell plus two
  // spaces: "images" (6) gives NAME a width of 8, "alice" (5) gives OWNER 7.
  std::string header = Cloud() ? "OWNER  NAME    FORMAT  VISIBILITY  DISK USAGE  CREATED     DESCRIPTION\r\n"
                               : "NAME    FORMAT  VISIBILITY  DISK USAGE  CREATED     DESCRIPTION\r\n";
  EXPECT_EQ(tty.output.substr(0, header.size()), header) << tty.output;

  auto js = Tav({"repo", "list", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json list = json::parse(js.out);
  ASSERT_EQ(list.size(), 3u);
  // JSON keeps the server's field names, the raw byte count and the full UTC time; the owner field
  // exists only on Cloud.
  json first = {{"name", "libs"},    {"description", "npm packages"},      {"type", "NPM"}, {"privateRepo", false},
                {"diskUsage", 5545}, {"createdAt", "2026-03-01T23:30:00Z"}};
  if (Cloud()) first["owner"] = "alice";
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(js.out.back(), '\n');
  // The only newline is the final one: JSON to a pipe is compact.
  EXPECT_EQ(js.out.find('\n'), js.out.size() - 1) << "one line to a pipe";

  auto yaml = Tav({"repo", "list", "--output", "yaml"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  // Each list item is a mapping, so its keys after the first are indented by two spaces.
  EXPECT_THAT(yaml.out, HasSubstr("name: libs\n  description: npm packages\n  type: NPM\n  privateRepo: false\n"));

  auto jq = Tav({"repo", "list", "--jq", ".[].name"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  // --jq works on the JSON form and prints each result on its own line.
  EXPECT_EQ(jq.out, "libs\nimages\nshared\n");
}

TEST_P(Repo, ListFiltersAndStopsAtTheLimit) {
  // The format is trimmed and case-folded into the server's "NPM"; the search text goes through
  // unchanged, and the server matches "LI" against "libs" regardless of case.
  auto filtered = Tav({"repo", "list", "--format", " NpM ", "--search", "LI"});
  ASSERT_EQ(filtered.exit_code, 0) << filtered.err;
  EXPECT_THAT(filtered.out, HasSubstr("libs\tnpm\t"));
  EXPECT_EQ(std::count(filtered.out.begin(), filtered.out.end(), '\n'), 1) << filtered.out;
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << testing::PrintToString(Lines(sent));
  EXPECT_EQ(sent[0].Path, "/api/repos");
  EXPECT_EQ(sent[0].QueryValue("type"), "NPM");
  EXPECT_EQ(sent[0].QueryValue("q"), "LI");
  EXPECT_EQ(sent[0].QueryValue("page"), "0");
  // Pages count from 0 and hold 100 rows by default.
  EXPECT_EQ(sent[0].QueryValue("size"), "100");

  // 250 more repositories for the same account: 253 in all with the three from SetUp.
  p_.AddRepos(250, "alice");
  // A limit below the page size asks for one page of that size.
  p_.ClearRequests();
  auto five = Tav({"repo", "list", "--limit", "5", "--output", "json"});
  ASSERT_EQ(five.exit_code, 0) << five.err;
  EXPECT_EQ(json::parse(five.out).size(), 5u);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << testing::PrintToString(Lines(sent));
  EXPECT_EQ(sent[0].QueryValue("page"), "0");
  // A limit below the page size shrinks the page itself rather than trimming a page of 100.
  EXPECT_EQ(sent[0].QueryValue("size"), "5");

  // 150 rows need the first two pages of 100, and no third.
  p_.ClearRequests();
  auto some = Tav({"repo", "list", "--limit", "150", "--output", "json"});
  ASSERT_EQ(some.exit_code, 0) << some.err;
  EXPECT_EQ(json::parse(some.out).size(), 150u);
  // 150 rows need pages 0 and 1 of 100; tav keeps 150 of the 200 received and never asks for page
  // 2.
  EXPECT_EQ(Lines(Sent()),
            (std::vector<std::string>{"GET /api/repos?page=0&size=100", "GET /api/repos?page=1&size=100"}));

  // Without a limit: every page, until the last.
  p_.ClearRequests();
  auto all = Tav({"repo", "list", "--output", "json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // 253 rows come in pages of 100, 100 and 53; the short last page ends the paging.
  EXPECT_EQ(json::parse(all.out).size(), 253u);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_P(Repo, BadInputIsAUsageErrorAndSendsNothing) {
  // Each case must be a usage error (exit 2) with empty stdout; some expect only a fragment of the
  // message, e.g. "--limit" for a number that does not parse.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"repo", "list", "--format", "xml"},
       "Error: unknown repository format \"xml\"; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby\n"},
      {{"repo", "list", "--limit", "-1"}, "Error: paging: size and limit must not be negative; pass 0 or more\n"},
      {{"repo", "list", "--limit", "lots"}, "--limit"},
      {{"repo", "list", "extra"}, "Error: unknown command \"extra\" for \"tav repo list\""},
      {{"repo", "list", "--output", "xml"}, "must be one of table, json, yaml"},
      {{"repo", "list", "--output", "yaml", "--jq", "."}, "--jq works on JSON only"},
      {{"repo", "get"}, "Error: \"tav repo get\" needs 1 argument(s), got 0; run 'tav repo get --help'\n"},
      {{"repo", "create", "app"},
       "Error: --format is required; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby\n"},
      {{"repo", "create", "app", "--format", "rpm"}, "unknown repository format \"rpm\""},
      // "mvn" is a spelling of package coordinates, not of a repository's format.
      {{"repo", "create", "app", "--format", "mvn"}, "unknown repository format \"mvn\""},
      {{"repo", "list", "--format", "MVN"}, "unknown repository format \"MVN\""},
      {{"repo", "update", "libs", "--name", "libs"}, "Error: nothing to change; pass --name or --description\n"},
      {{"repo", "settings", "libs"},
       "Error: nothing to change; pass at least one of --private, --releases, --snapshots, --allow-override, "
       "--security-scan, --pgp-verify-all, --pgp-keyserver-lookup\n"},
      {{"repo", "settings", "libs", "--releases=maybe"}, "--releases"},
      // A name that would leave its place in the route: refused before even
      // the backend is built.
      {{"repo", "get", ".."}, "Error: invalid path segment \"..\""},
      {{"repo", "delete", "%2e%2e", "--yes"}, "Error: invalid path segment \"%2e%2e\""},
      {{"repo", "settings", "a\\..", "--releases"}, "invalid path segment"},
      {{"repo", "update", "", "--description", "x"}, "Error: "},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err)) << testing::PrintToString(c.args);
  }
  // A bad owner is refused by the profile resolution, before anything is sent.
  auto owner = Tav({"repo", "list", "--owner", "../etc"});
  // Only a non-zero exit is required here, while the message is compared whole.
  EXPECT_NE(owner.exit_code, 0);
  EXPECT_EQ(owner.err, "Error: --owner: must be a single path segment: no /, \\, ?, #, %, @ or colon\n");
  // The panel's full request log, not only tav's traffic, must be empty after every case above.
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());
}

TEST_P(Repo, GetShowsTheSettings) {
  auto table = Tav({"repo", "get", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // get adds the snapshots, releases, allow-override and security-scan columns between size and
  // description, taken from the settings request.
  EXPECT_EQ(table.out, "libs\tnpm\tpublic\t5.4 KiB\ttrue\ttrue\tfalse\tfalse\tnpm packages\n");
  // Two requests: the repository, then its settings.
  EXPECT_EQ(Lines(Sent()), (std::vector<std::string>{"GET " + Own("libs"), "GET " + Own("libs") + "/settings"}));

  auto js = Tav({"repo", "get", "libs", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  // The JSON object merges the repository and its settings into one, and it has no createdAt.
  EXPECT_EQ(json::parse(js.out), json::parse(R"({"name":"libs","description":"npm packages","type":"NPM",
      "diskUsage":5545,"privateRepo":false,"snapshots":true,"releases":true,"allowOverride":false,
      "securityScanEnabled":false})"));
  auto yaml = Tav({"repo", "get", "libs", "--output", "yaml"});
  EXPECT_THAT(yaml.out, HasSubstr("name: libs\ndescription: npm packages\ntype: NPM\ndiskUsage: 5545\n"));
  auto jq = Tav({"repo", "get", "libs", "--jq", ".releases"});
  EXPECT_EQ(jq.out, "true\n");

  auto tty = TavPty({"repo", "get", "images"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  // The whole terminal output is compared: a header and one row for the private repository with an
  // empty description.
  EXPECT_EQ(
      tty.output,
      "NAME    FORMAT  VISIBILITY  DISK USAGE  SNAPSHOTS  RELEASES  ALLOW OVERRIDE  SECURITY SCAN  DESCRIPTION\r\n"
      "images  docker  private     70.0 MiB    true       true      false           false          -\r\n");

  auto missing = Tav({"repo", "get", "nosuch"});
  EXPECT_EQ(missing.exit_code, 1);
  // A missing repository fails with exit 1 and the server's message, code and trace id.
  EXPECT_THAT(missing.err, HasSubstr("Repository 'nosuch' not found. (code: repoNotFound, trace: "));
}

// A repository the credential may read but not manage: the settings are
// hidden. On Tavrin Cloud it belongs to another account and is found by the
// owner lookup, which says so.
TEST_P(Repo, GetOfARepositoryOfAnotherAccount) {
  auto r = Tav({"repo", "get", "shared"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Settings the credential may not read show as "-" in each of the four columns.
  EXPECT_EQ(r.out, "shared\tmaven\tpublic\t1.0 MiB\t-\t-\t-\t-\tshared by acme\n");
  // On OS the repository is reached directly, so no note is printed.
  if (!Cloud()) {
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(r.err,
            "note: alice has no repository \"shared\"; using acme/shared, the one you can reach (pass --owner acme to "
            "skip this lookup)\n");
  // On Cloud the route under the token's account fails first; a search for the name then finds the
  // one under the other owner, and only that owner's routes are read.
  EXPECT_EQ(Lines(Sent()),
            (std::vector<std::string>{"GET /api/repos/alice/shared", "GET /api/repos?page=0&q=shared&size=100",
                                      "GET /api/repos/acme/shared", "GET /api/repos/acme/shared/settings"}));
  // Named with --owner, no lookup and no note.
  p_.ClearRequests();
  // Naming the owner skips the lookup: only the two reads under that owner are sent.
  auto named = Tav({"repo", "get", "shared", "--owner", "acme"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(Lines(Sent()),
            (std::vector<std::string>{"GET /api/repos/acme/shared", "GET /api/repos/acme/shared/settings"}));
}

// Tavrin Cloud: a change is never sent to an owner the user did not name.
TEST_P(Repo, AWriteIsNotRepeatedUnderAnOwnerFoundByTheLookup) {
  // Only Cloud has owners, so the lookup and this refusal cannot happen on OS.
  if (!Cloud()) GTEST_SKIP() << "Tavrin OS has no owners";
  auto r = Tav({"repo", "delete", "shared", "--yes"});
  // The refusal is a usage error, and the repository under the other owner is never deleted.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err,
            "Error: the repository \"shared\" is not under alice; the one you can reach is under acme, and tav changes "
            "or deletes a repository only under an owner you name: pass --owner acme\n");
  for (const auto& req : Sent()) EXPECT_NE(req.Method + " " + req.Path, "DELETE /api/repos/acme/shared");
  EXPECT_TRUE(Exists("shared"));
}

TEST_P(Repo, CreateIsPrivateUnlessPublic) {
  auto r = Tav({"repo", "create", "app", "--format", "NPM", "--description", "my app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A new repository is private unless --public is given; it starts at 0 B with releases and
  // snapshots on and override and security scan off.
  EXPECT_EQ(r.out, "app\tnpm\tprivate\t0 B\ttrue\ttrue\tfalse\tfalse\tmy app\n");
  auto sent = Sent();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method + " " + sent[0].Path, "POST /api/repos");
  // The format is sent upper-cased, "NPM", and privateRepo is sent explicitly.
  EXPECT_EQ(sent[0].JSON(), json::parse(R"({"name":"app","description":"my app","privateRepo":true,"type":"NPM"})"));

  auto pub = Tav({"repo", "create", "web", "--format", "go", "--public", "--output", "json"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  json j = json::parse(pub.out);
  EXPECT_EQ(j["privateRepo"], false);
  // The format "go" is sent and reported as the server's "GOLANG".
  EXPECT_EQ(j["type"], "GOLANG");
  // The last request reads the settings back from the new repository's route.
  EXPECT_EQ(Sent().back().Path, Own("web") + "/settings");

  // A refusal of the server is reported with its code and trace id.
  auto taken = Tav({"repo", "create", "app", "--format", "npm"});
  EXPECT_EQ(taken.exit_code, 1);
  // The server's 409 becomes exit 1, with its message, code and trace id on stderr.
  EXPECT_THAT(taken.err, testing::StartsWith("Error: A repository named 'app' already exists. (code: "
                                             "repoAlreadyExists, trace: "));
  auto taken_json = Tav({"repo", "create", "app", "--format", "npm", "--output", "json"});
  EXPECT_EQ(taken_json.exit_code, 1);
  // With --output json the error goes to stdout as {"error": {...}} and stderr stays empty.
  EXPECT_EQ(taken_json.err, "");
  json e = json::parse(taken_json.out)["error"];
  EXPECT_EQ(e["status"], 409);
  EXPECT_EQ(e["code"], "repoAlreadyExists");
  EXPECT_NE(e["traceId"], "");
}

TEST_P(Repo, UpdateDescriptionNeedsNoConfirmation) {
  // An empty description is a change in its own right: it is sent as "" rather than left out,
  // needs no confirmation and then shows as "-".
  auto r = Tav({"repo", "update", "libs", "--description", ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "libs\tnpm\tpublic\t5.4 KiB\ttrue\ttrue\tfalse\tfalse\t-\n");
  auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Method + " " + sent[0].Path, "PATCH " + Own("libs"));
  // The PATCH body holds only the field that was given.
  EXPECT_EQ(sent[0].Body, R"({"description":""})");
}

TEST_P(Repo, RenameAsksFirst) {
  // No terminal and no --yes: a usage error, nothing sent.
  auto script = Tav({"repo", "update", "libs", "--name", "web"});
  EXPECT_EQ(script.exit_code, 2);
  EXPECT_EQ(script.err,
            "Error: a confirmation is required but prompting is disabled (--no-input or stdin is not a terminal); pass "
            "--yes\n");
  auto no_input = TavPty({"repo", "update", "libs", "--name", "web", "--no-input"});
  EXPECT_EQ(no_input.exit_code, 2) << no_input.output;
  // Neither refused run sent anything.
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());

  // The question names the server's host and port, so the user sees where the rename would happen.
  std::string question = "Rename the repository \"libs\" to \"web\" on " + p_.HostPort() +
                         "? Clients that use the old name stop working. [y/N]: ";
  auto declined = TavPty({"repo", "update", "libs", "--name", "web"}, {{"[y/N]: ", "n\n"}});
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_THAT(declined.output, HasSubstr(question));
  EXPECT_THAT(declined.output, HasSubstr("Error: not confirmed; nothing was changed\r\n"));
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());

  // Name and description go together in one PATCH to the old name's route.
  auto agreed = TavPty({"repo", "update", "libs", "--name", "web", "--description", "renamed"}, {{"[y/N]: ", "y\n"}});
  ASSERT_EQ(agreed.exit_code, 0) << agreed.output;
  EXPECT_THAT(agreed.output, HasSubstr("\r\nweb   "));
  auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Method + " " + sent[0].Path, "PATCH " + Own("libs"));
  EXPECT_EQ(sent[0].JSON(), json::parse(R"({"name":"web","description":"renamed"})"));
  // The settings are read back from the new name's route.
  EXPECT_EQ(Sent().back().Path, Own("web") + "/settings");

  // --yes skips the prompt; renaming back restores "libs" for the rest of the test.
  auto yes = Tav({"repo", "update", "web", "--name", "libs", "--yes"});
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_TRUE(Exists("libs"));
}

TEST_P(Repo, SettingsAskOnlyForRiskyChanges) {
  // Making the repository private, turning releases off and enabling keyserver lookup ask nothing;
  // a bare flag means true.
  auto safe = Tav({"repo", "settings", "libs", "--releases=false", "--private=true", "--pgp-keyserver-lookup"});
  ASSERT_EQ(safe.exit_code, 0) << safe.err;
  EXPECT_EQ(safe.out, "libs\tnpm\tprivate\t5.4 KiB\ttrue\tfalse\tfalse\tfalse\tnpm packages\n");
  auto sent = Sent();
  // One PUT with only the given fields, then a read-back of the repository and its settings.
  ASSERT_EQ(sent.size(), 3u) << testing::PrintToString(Lines(sent));
  EXPECT_EQ(sent[0].Method + " " + sent[0].Path, "PUT " + Own("libs") + "/settings");
  EXPECT_EQ(sent[0].JSON(), json::parse(R"({"privateRepo":true,"releases":false,"pgpKeyServerLookupEnabled":true})"));
  EXPECT_EQ(Lines({sent[1], sent[2]}),
            (std::vector<std::string>{"GET " + Own("libs"), "GET " + Own("libs") + "/settings"}));

  // Risky changes without a terminal: nothing is sent.
  p_.ClearRequests();
  // Allowing override is risky, so without a terminal or --yes it is a usage error.
  auto script = Tav({"repo", "settings", "libs", "--allow-override"});
  EXPECT_EQ(script.exit_code, 2);
  EXPECT_THAT(script.err, HasSubstr("pass --yes"));
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());

  // The question names each risky change given: making public, allowing override and turning off
  // signature verification; enabling security scan is not listed.
  std::string question = "Change the repository \"libs\" on " + p_.HostPort() +
                         ": make it public, readable without credentials and let published versions be replaced and "
                         "accept uploads whose signatures do not all verify? [y/N]: ";
  auto declined = TavPty({"repo", "settings", "libs", "--pgp-verify-all=false", "--allow-override=true",
                          "--private=false", "--security-scan"},
                         {{"[y/N]: ", "\n"}});
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_THAT(declined.output, HasSubstr(question));
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());

  auto agreed = TavPty({"repo", "settings", "libs", "--private=false", "--allow-override=true", "--output", "json"},
                       {{"[y/N]: ", "yes\n"}});
  ASSERT_EQ(agreed.exit_code, 0) << agreed.output;
  EXPECT_THAT(agreed.output, HasSubstr("\"allowOverride\": true"));
  EXPECT_EQ(Sent()[0].JSON(), json::parse(R"({"privateRepo":false,"allowOverride":true})"));
  // Making private and forbidding override are not risky, so this runs without a prompt or --yes.
  auto yes = Tav({"repo", "settings", "libs", "--private=true", "--allow-override=false", "--jq", ".allowOverride"});
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(yes.out, "false\n");

  // The change is made; a failed read-back says so.
  p_.Inject(panel::Fault::Status(400, "boom", "read failed").On("GET", Own("libs")));
  auto readback = Tav({"repo", "settings", "libs", "--security-scan"});
  EXPECT_EQ(readback.exit_code, 1);
  EXPECT_THAT(readback.err,
              testing::StartsWith("Error: the settings of \"libs\" were changed, but reading them back failed: read "
                                  "failed"));
  EXPECT_TRUE(p_.With([](panel::State& s) { return s.FindRepo("alice", "libs")->SecurityScanEnabled; }));
}

TEST_P(Repo, DeleteAsksFirst) {
  p_.AddRepo({.Owner = "alice", .Name = "gone"});
  p_.AddRepo({.Owner = "alice", .Name = "gone2"});
  // Deleting without a terminal or --yes is a usage error.
  auto script = Tav({"repo", "delete", "gone"});
  EXPECT_EQ(script.exit_code, 2);
  EXPECT_THAT(script.err, HasSubstr("a confirmation is required but prompting is disabled"));
  auto declined = TavPty({"repo", "delete", "gone"}, {{"[y/N]: ", "n\n"}});
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_THAT(declined.output,
              HasSubstr("Delete the repository \"gone\" on " + p_.HostPort() + "? This cannot be undone. [y/N]: "));
  EXPECT_THAT(declined.output, HasSubstr("not confirmed; nothing was changed"));
  EXPECT_THAT(Lines(p_.Requests()), testing::IsEmpty());

  auto agreed = TavPty({"repo", "delete", "gone", "--output", "json"}, {{"[y/N]: ", "y\n"}});
  ASSERT_EQ(agreed.exit_code, 0) << agreed.output;
  EXPECT_THAT(agreed.output, HasSubstr("Deleted the repository \"gone\".\r\n"));
  // On a terminal the JSON is pretty-printed, and the deletion note appears as well.
  EXPECT_THAT(agreed.output, HasSubstr("{\r\n  \"name\": \"gone\",\r\n  \"deleted\": true\r\n}\r\n"));
  EXPECT_FALSE(Exists("gone"));
  // Exactly one DELETE, with no lookup before it.
  EXPECT_EQ(Lines(Sent()), (std::vector<std::string>{"DELETE " + Own("gone")}));

  auto table = Tav({"repo", "delete", "gone2", "--yes"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // In table form stdout stays empty and the note goes to stderr.
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, "Deleted the repository \"gone2\".\n");
  auto js = Tav({"repo", "delete", "libs", "--yes", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  // To a pipe the JSON is compact, on one line.
  EXPECT_EQ(js.out, "{\"name\":\"libs\",\"deleted\":true}\n");
  auto yaml = Tav({"repo", "delete", "images", "--yes", "--output", "yaml"});
  EXPECT_EQ(yaml.out, "name: images\ndeleted: true\n");
  auto again = Tav({"repo", "delete", "libs", "--yes"});
  // The repository is already gone, so the second delete fails with exit 1.
  EXPECT_EQ(again.exit_code, 1);
}

// What the server says reaches the terminal without control characters, and
// a registered secret it echoes is redacted.
TEST_P(Repo, ServerTextsAreCleanedAndSecretsRedacted) {
  // The description holds an escape sequence, a newline and the token itself.
  p_.AddRepo({.Owner = "alice", .Name = "odd", .Description = "a\x1b[2Jb\nc " + token_});
  auto tty = TavPty({"repo", "list", "--search", "odd"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_THAT(tty.output, Not(HasSubstr("\x1b")));
  // On the terminal each control character becomes a space and the token is replaced by
  // [REDACTED].
  EXPECT_THAT(tty.output, HasSubstr("a [2Jb c [REDACTED]"));
  EXPECT_THAT(tty.output, Not(HasSubstr(token_)));
  auto js = Tav({"repo", "list", "--search", "odd", "--output", "json"});
  EXPECT_THAT(js.out, HasSubstr(R"(a\u001b[2Jb\nc [REDACTED])"));

  // The error detail carries an escape-started sequence ended by BEL, followed by a space and the
  // token.
  p_.Inject(panel::Fault::Error({.Status = 422, .Code = "boom", .Detail = "bad\x1b]0;title\x07 " + token_})
                .On("GET", "/api/repos"));
  auto failed = TavPty({"repo", "list"});
  EXPECT_EQ(failed.exit_code, 1);
  // ESC and BEL each become a space, hence the two spaces before [REDACTED].
  EXPECT_THAT(failed.output, HasSubstr("Error: bad ]0;title  [REDACTED] (code: boom, trace: "));
  EXPECT_THAT(failed.output, Not(HasSubstr("\x1b")));
  EXPECT_THAT(failed.output, Not(HasSubstr(token_)));
}

TEST_P(Repo, RefusedCredentialExitsFour) {
  // A token the panel never issued is refused.
  token_ = "tvu-not-a-token-of-this-panel";
  auto r = Tav({"repo", "list"});
  // A refused credential exits 4, and stderr has an error and a hint.
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.err, HasSubstr("Hint: "));
}

// Every test runs for both editions, named by panel::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, Repo, ::testing::Values(panel::Edition::kOS, panel::Edition::kCloud),
                         [](const auto& info) { return std::string(panel::EditionName(info.param)); });

}  // namespace
}  // namespace tav
