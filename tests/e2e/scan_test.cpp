// `tav scan` against the test panel of both editions: the trigger's route,
// attaching to a running scan, waiting and the --fail-on exit codes, the
// refusals that send nothing, the show modes and the administrators-only
// list.
#include <algorithm>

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
using ::testing::Not;
using json = nlohmann::json;

json Finding(const std::string& cve, const std::string& severity) {
  return {{"cveId", cve}, {"severity", severity}, {"packageName", "lib"}, {"packageVersion", "1.0"}};
}

std::vector<json> Findings(int critical, int high, int medium, int low, int unknown) {
  std::vector<json> out;
  auto add = [&](int n, const char* sev) {
    for (int i = 0; i < n; ++i) out.push_back(Finding("CVE-" + std::string(sev) + "-" + std::to_string(i), sev));
  };
  add(critical, "CRITICAL");
  add(high, "HIGH");
  add(medium, "MEDIUM");
  add(low, "LOW");
  add(unknown, "UNKNOWN");
  return out;
}

class Scan : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddAccount({.Username = "root", .Admin = true});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
    p_.AddRepo({.Owner = "alice", .Name = "jars", .Type = "MAVEN"});
    token_ = p_.IssueToken("alice");
  }

  void Script(std::vector<std::string> script, std::vector<json> findings = {}) {
    p_.With([&](panel::State& s) {
      s.ScanScript = script;
      s.ScanFindings = findings;
    });
  }

  // A scan already on the panel for libs lib 1.0.
  std::string Seed(std::vector<std::string> script, std::vector<json> findings = {}, std::string error = "") {
    return p_.With([&](panel::State& s) {
      panel::Scan scan;
      scan.ID = "seed-" + std::to_string(s.Scans.size());
      scan.Owner = "alice";
      scan.Repo = "libs";
      scan.Artifact = "lib";
      scan.Version = "1.0";
      scan.Script = script;
      scan.Findings = findings;
      scan.ErrorMessage = error;
      scan.CreatedAt = base::Time::Date(2026, 3, 1, 14, 5, 9);
      s.Scans.push_back(scan);
      return scan.ID;
    });
  }

  std::string NewestScan() {
    return p_.With([](panel::State& s) { return s.Scans.empty() ? std::string() : s.Scans.back().ID; });
  }
};

// The trigger reads the repository and then its settings before it posts. The scope goes into the
// path as /scopes/acme, and the JSON output of a fresh trigger holds only the new scan's ID.
TEST_P(Scan, TriggerPrintsTheNewScan) {
  auto r = Tav({"scan", "trigger", "libs", "lib", "1.0", "--scope", "acme", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET " + Own("libs"), "GET " + Own("libs") + "/settings",
                                         "POST " + Own("libs") + "/scopes/acme/artifacts/lib/versions/1.0/scan"));
  EXPECT_EQ(json::parse(r.out), json({{"scanId", NewestScan()}}));

  // A second trigger with a different artifact and version, in the plain output form.
  r = Tav({"scan", "trigger", "libs", "other", "2.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The plain form is one tab-separated row: the ID, then six columns that each print as "-".
  EXPECT_EQ(r.out, NewestScan() + "\t-\t-\t-\t-\t-\t-\n");
}

// The seeded scan is for lib 1.0, the same version that is triggered next, so tav attaches to it
// instead of reporting a new one.
TEST_P(Scan, TriggerAttachesToTheRunningScan) {
  std::string id = Seed({"RUNNING"});
  auto r = Tav({"scan", "trigger", "libs", "lib", "1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The row now carries the attached scan's status, RUNNING, in the second column.
  EXPECT_EQ(r.out, id + "\tRUNNING\t-\t-\t-\t-\t-\n");
  EXPECT_EQ(r.err,
            "A scan of this version is already running (an upload starts one when a scanner is enabled); "
            "attaching to scan " +
                id + " (RUNNING).\n");
  // There are four requests: the two reads of repository and settings, the trigger post, and then
  // the overview read that names the attached scan.
  auto sent = Lines(Sent());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[2], HasSubstr("/scan"));
  EXPECT_THAT(sent[3], HasSubstr("/scan-overview"));

  // A disabled scanner is reported, not attached to.
  p_.With([](panel::State& s) { s.ScannerEnabled = false; });
  // Version 2.0 has no running scan to attach to. With the scanner off, the server's reason
  // appears on stderr and the exit code is 1.
  r = Tav({"scan", "trigger", "libs", "lib", "2.0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("scannerDisabled"));
}

// Exit codes of the waiting and judging commands.
TEST_P(Scan, ExitCodes) {
  // The expected exit code is 5 when the --fail-on threshold is reached, 1 when the scan failed or
  // could not be judged, and 0 otherwise.
  struct Case {
    std::string name;
    std::vector<std::string> script;  // of the triggered scan, or of a seeded one for show
    std::vector<json> findings;
    std::vector<std::string> args;
    int want_exit;
    std::string want_err;  // substring
  };
  // In "medium and unknown pass high", the threshold " High " has spaces and mixed case, so it
  // must be trimmed and case-folded. Its 3 MEDIUM and 40 UNKNOWN findings all rank below HIGH. In
  // "show failed without threshold", a FAILED scan without --fail-on still exits 0.
  const std::vector<Case> cases = {
      {"high reaches high",
       {"QUEUED", "RUNNING", "COMPLETED"},
       Findings(0, 2, 0, 0, 0),
       {"trigger", "--wait", "--fail-on", "high"},
       5,
       "found 2 vulnerabilities at or above HIGH"},
      {"medium and unknown pass high",
       {"RUNNING", "COMPLETED"},
       Findings(0, 0, 3, 0, 40),
       {"trigger", "--wait", "--fail-on", " High "},
       0,
       "waiting for it to finish"},
      {"no threshold", {"COMPLETED"}, Findings(3, 0, 0, 0, 0), {"trigger", "--wait"}, 0, ""},
      {"failed without threshold",
       {"RUNNING", "FAILED"},
       {},
       {"trigger", "--wait"},
       1,
       "FAILED; the server gave no reason"},
      {"timeout",
       {"QUEUED"},
       {},
       {"trigger", "--wait", "--timeout", "300ms"},
       1,
       "timed out after 300ms waiting for scan "},
      {"show failed without threshold", {"FAILED"}, {}, {"show", "--wait"}, 0, ""},
      {"show failed with threshold", {"FAILED"}, {}, {"show", "--wait", "--fail-on", "low"}, 1, "FAILED"},
      {"show running cannot be judged",
       {"RUNNING"},
       {},
       {"show", "--fail-on", "low"},
       1,
       "so --fail-on cannot judge it yet; add --wait"},
      {"show completed reaches",
       {"COMPLETED"},
       Findings(1, 0, 0, 0, 0),
       {"show", "--fail-on", "critical"},
       5,
       "found 1 vulnerabilities at or above CRITICAL"},
  };
  // Each case starts with no scans, so it sees only its own. This also makes Seed's IDs start
  // again at seed-0.
  for (const auto& c : cases) {
    p_.With([](panel::State& s) { s.Scans.clear(); });
    // The arguments are the subcommand from the case's first word, then the fixed repository,
    // artifact and version, then the rest of the case's words.
    std::vector<std::string> args = {"scan", c.args[0], "libs", "lib", "1.0"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    // A 10ms poll keeps the waiting cases fast. With the 300ms timeout case, the scan is polled
    // many times while it stays QUEUED before the timeout fires.
    if (std::find(c.args.begin(), c.args.end(), "--wait") != c.args.end()) {
      args.insert(args.end(), {"--poll-interval", "10ms"});
    }
    // A trigger case scripts the scan that the trigger will create. A show case starts nothing, so
    // its scan must already be seeded.
    if (c.args[0] == "trigger") {
      Script(c.script, c.findings);
    } else {
      Seed(c.script, c.findings);
    }
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, c.want_exit) << c.name << "\n" << r.err;
    // An empty want_err is a substring of any text, so those cases check only the exit code.
    EXPECT_THAT(r.err, HasSubstr(c.want_err)) << c.name;
  }
}

TEST_P(Scan, WaitPrintsTheCountsBeforeJudging) {
  // These findings are 2 HIGH, 1 MEDIUM and 4 UNKNOWN, which total 7.
  Script({"QUEUED", "RUNNING", "COMPLETED"}, Findings(0, 2, 1, 0, 4));
  auto r = Tav({"scan", "trigger", "libs", "lib", "1.0", "--wait", "--poll-interval", "10ms", "--fail-on", "high",
                "--output", "json"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  std::string id = NewestScan();
  // Without --timeout, the started message shows the default as 10m0s.
  EXPECT_THAT(r.err, HasSubstr("Scan " + id + " started; waiting for it to finish (timeout 10m0s).\n"));
  // The result, then the error object of the structured form.
  auto lines = base::Split(r.out, "\n");
  // With --output json, stdout has two lines: the scan result, then the error object for the
  // reached threshold.
  ASSERT_GE(lines.size(), 2u) << r.out;
  json j = json::parse(lines[0]);
  EXPECT_THAT(lines[1], HasSubstr("the --fail-on threshold is reached"));
  EXPECT_EQ(j["scanId"], id);
  EXPECT_EQ(j["status"], "COMPLETED");
  EXPECT_EQ(j["counts"], json({{"critical", 0}, {"high", 2}, {"medium", 1}, {"low", 0}, {"unknown", 4}, {"total", 7}}));
}

TEST_P(Scan, CountsComeFromTheFollowedScanWhenANewerOneStarted) {
  // The 120 HIGH and 30 MEDIUM findings, 150 in all, are the figures that must reach the output.
  Script({"RUNNING", "COMPLETED"}, Findings(0, 120, 30, 0, 0));
  // The overview already names a newer scan, so its counters are not the followed scan's.
  p_.Inject(panel::Fault::Member("/scanId", "newer").On("GET", "/api/repos/**"));
  // The followed scan's counts cannot come from the overview, so tav must read that scan's
  // findings.
  auto r = Tav({"scan", "trigger", "libs", "lib", "1.0", "--wait", "--poll-interval", "10ms", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["counts"],
            json({{"critical", 0}, {"high", 120}, {"medium", 30}, {"low", 0}, {"unknown", 0}, {"total", 150}}));
  // Only requests for the findings pages are collected. The 150 findings are expected to be
  // fetched as pages 0 and 1.
  std::vector<std::string> pages;
  for (const auto& req : Sent()) {
    if (base::HasSuffix(req.Path, "/findings")) pages.push_back(req.QueryValue("page"));
  }
  EXPECT_THAT(pages, ElementsAre("0", "1"));
}

TEST_P(Scan, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"trigger", "libs", "lib", "1.0", "--fail-on", "high"}, "--fail-on needs --wait"},
      {{"trigger", "libs", "lib", "1.0", "--timeout", "5m"}, "--timeout only applies with --wait"},
      {{"trigger", "libs", "lib", "1.0", "--poll-interval", "1s"}, "--poll-interval only applies with --wait"},
      {{"trigger", "libs", "lib", "1.0", "--wait", "--timeout", "0s"}, "--timeout must be greater than zero"},
      {{"trigger", "libs", "lib", "1.0", "--wait", "--poll-interval", "0s"}, "--poll-interval must be greater"},
      {{"trigger", "libs", "lib", "1.0", "--wait", "--fail-on", "unknown"}, "--fail-on \"unknown\" is not a severity"},
      {{"trigger", "..", "lib", "1.0"}, ".."},
      {{"trigger", "libs", "lib", "1.0", "--scope", ".."}, ".."},
      {{"trigger", "libs", "lib", ""}, "invalid path segment \"\""},
      {{"show", "libs", "lib", "1.0", "--history", "--findings"}, "--history cannot be combined"},
      {{"show", "libs", "lib", "1.0", "--sort", "severity,desc"}, "--sort applies to --findings only"},
      {{"show", "libs", "lib", "1.0", "--findings", "--wait"}, "--wait and --fail-on apply to the overview only"},
      {{"show", "libs", "lib", "1.0", "--findings", "--limit", "-1"}, "limit"},
      {{"show", "libs", "lib", "1.0", "--scan", "../x"}, ".."},
      {{"show", "libs", "@acme/hello", "1.0.0"},
       "\"@acme/hello\" is an npm name with its scope; tav scan takes the scope apart, without the @: --scope acme "
       "hello"},
      {{"trigger", "libs", "@acme/hello", "1.0.0", "--scope", "acme", "--wait"}, ": --scope acme hello"},
      {{"show", "libs", "lib"}, "needs 3 argument(s)"},
      {{"list", "--severity", "bad"}, "--severity \"bad\" is not a severity"},
      {{"list", "--type", "apt"}, "unknown repository format \"apt\""},
      {{"list", "--type", "mvn"}, "unknown repository format \"mvn\""},
      {{"list", "x"}, "unknown command"},
  };
  for (const auto& c : cases) {
    // The request log is cleared per case, so a request from an earlier case cannot fail a later
    // one.
    p_.ClearRequests();
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tav(args);
    // Every usage error exits 2, and it must leave the panel's request log empty.
    EXPECT_EQ(r.exit_code, 2) << base::Join(args, " ") << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << base::Join(args, " ");
    EXPECT_THAT(p_.Requests(), IsEmpty()) << base::Join(args, " ");
  }
}

// jars is a MAVEN repository, so a name without groupId:artifactId is refused with exit 2.
TEST_P(Scan, BareMavenArtifactIsRefused) {
  auto r = Tav({"scan", "trigger", "jars", "app", "1.0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("\"app\" is not a Maven artifact name: jars is a Maven repository, and Maven "
                               "artifacts are named groupId:artifactId (for example com.acme:app)"));
  // Only GETs may have been sent: the repository is read to learn its type, but nothing is
  // triggered.
  for (const auto& req : Sent()) EXPECT_EQ(req.Method, "GET");

  // A groupId:artifactId name passes the check and the trigger succeeds.
  r = Tav({"scan", "trigger", "jars", "com.acme:app", "1.0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With --scan the name is not checked.
  r = Tav({"scan", "show", "jars", "app", "1.0", "--scan", NewestScan()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_P(Scan, ShowModes) {
  // The older scan, seeded first, has a LOW finding with no extras. It also has a HIGH finding
  // with a CVSS score of 7.25 and a fixed version of 1.1.
  std::string old_id = Seed({"COMPLETED"}, {Finding("CVE-1", "LOW"), json{{"cveId", "CVE-2"},
                                                                          {"severity", "HIGH"},
                                                                          {"packageName", "lib"},
                                                                          {"packageVersion", "1.0"},
                                                                          {"fixedVersion", "1.1"},
                                                                          {"cvssScore", 7.25}}});
  // The newer scan has a single CRITICAL finding, so without --scan, show follows this one.
  std::string new_id = Seed({"COMPLETED"}, Findings(1, 0, 0, 0, 0));

  auto r = Tav({"scan", "show", "libs", "lib", "1.0", "--history"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = base::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 2u);
  // The history lists the newest scan first. Its second row is the older scan, whose highest
  // severity is HIGH.
  EXPECT_EQ(lines[0].substr(0, new_id.size()), new_id);
  EXPECT_THAT(lines[1], HasSubstr("\tCOMPLETED\tHIGH\tlibs\tlib\t1.0\t2026-03-01T14:05:09Z\t2026-03-01T14:05:39Z\t-"));

  r = Tav({"scan", "show", "libs", "lib", "1.0", "--scan", old_id, "--findings", "--sort", "severity,desc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The 7.25 score prints with one decimal as 7.2, and missing fields print as "-". The rows come
  // in the order the panel returns them; the test checks only that --sort is passed on as the sort
  // query value.
  EXPECT_EQ(r.out, "CVE-1\tLOW\t-\tlib\t1.0\t-\t-\nCVE-2\tHIGH\t7.2\tlib\t1.0\t1.1\t-\n");
  EXPECT_EQ(Sent().back().QueryValue("sort"), "severity,desc");

  r = Tav({"scan", "show", "libs", "lib", "1.0", "--findings", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --scan, the findings are the newest scan's, so the first one is CRITICAL.
  EXPECT_EQ(json::parse(r.out)[0]["severity"], "CRITICAL");

  r = Tav({"scan", "show", "libs", "lib", "1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The overview row holds the ID and the status, then the counts from critical down to unknown
  // and the total (1), then a time and a "-".
  EXPECT_EQ(r.out, new_id + "\tCOMPLETED\t1\t0\t0\t0\t0\t1\t2026-03-01T14:05:39Z\t-\n");
}

// A version that was never scanned: its findings, --fail-on and --wait say
// so and name the command that starts a scan; --wait ends at once.
TEST_P(Scan, AVersionNeverScanned) {
  // Version 9.9 has no seeded scan. Exit 1 means --fail-on had nothing to judge; --wait alone
  // exits 0 because there is nothing to wait for.
  struct Case {
    std::vector<std::string> args;
    int want_exit;
    std::string want_err;
  };
  const Case cases[] = {
      {{"lib", "9.9", "--findings"}, 1, "lib 9.9 in the repository \"libs\" has not been scanned yet"},
      {{"lib", "9.9", "--fail-on", "high"},
       1,
       "no scan has run for lib 9.9 in the repository \"libs\", so --fail-on has nothing to judge; start one with "
       "'tav scan trigger libs lib 9.9'\n"},
      {{"lib", "9.9", "--wait", "--fail-on", "high"}, 1, "so --fail-on has nothing to judge"},
      {{"lib", "9.9", "--wait"},
       0,
       "No scan has run for lib 9.9 in the repository \"libs\", so there is nothing to wait for; start one with 'tav "
       "scan trigger libs lib 9.9'.\n"},
      {{"hello", "9.9", "--scope", "acme", "--fail-on", "low"},
       1,
       "start one with 'tav scan trigger libs hello 9.9 --scope acme'"},
  };
  for (const Case& c : cases) {
    p_.ClearRequests();
    std::vector<std::string> args = {"scan", "show", "libs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tav(args);
    std::string name = base::Join(args, " ");
    EXPECT_EQ(r.exit_code, c.want_exit) << name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want_err)) << name;
    // The messages must not speak of an empty result or a "newest scan", since no scan exists at
    // all.
    EXPECT_THAT(r.err, Not(HasSubstr("empty"))) << name;
    EXPECT_THAT(r.err, Not(HasSubstr("newest scan"))) << name;
    int overviews = 0;
    // Exactly one overview read per case shows that --wait stops at once instead of polling.
    for (const auto& req : Sent()) overviews += base::HasSuffix(req.Path, "/scan-overview");
    EXPECT_EQ(overviews, 1) << name;
  }
}

// The Cloud edition lists scans for alice. Tavrin OS refuses a non-administrator with exit 1 and
// then accepts the same query from root.
TEST_P(Scan, ListIsForAdministratorsOnTavrinOS) {
  Seed({"COMPLETED"}, Findings(0, 1, 0, 0, 0));
  auto r = Tav({"scan", "list", "--severity", "high", "--type", "npm", "--repo", "LI"});
  if (Cloud()) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\tCOMPLETED\tHIGH\tlibs\tlib\t1.0\t"));
  } else {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("listing the scans of every repository needs an administrator of the Tavrin "
                                 "server, and this credential is not one (use 'tav scan show' for one package "
                                 "version)"));
    // Replacing token_ makes the following Tav run as the administrator root.
    token_ = p_.IssueToken("root");
    r = Tav({"scan", "list", "--severity", "high", "--type", "npm", "--repo", "LI"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\tCOMPLETED\tHIGH\tlibs\tlib\t1.0\t"));
  }
  // In both editions the last request carries the filters. The severity and type are sent in upper
  // case (HIGH, NPM), while --repo LI is passed as given.
  auto sent = Sent().back();
  EXPECT_EQ(sent.QueryValue("severity"), "HIGH");
  EXPECT_EQ(sent.QueryValue("repoType"), "NPM");
  EXPECT_EQ(sent.QueryValue("repoName"), "LI");
}

TEST_P(Scan, ServerTextOnStderrIsCleaned) {
  p_.With([](panel::State& s) { s.ScannerEnabled = true; });
  // The seeded status has an escape byte inside it. The trigger then attaches to this scan and
  // quotes the status on stderr.
  Seed({"RUN\x1b[2JNING"});
  auto r = Tav({"scan", "trigger", "libs", "lib", "1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  // The escape byte is replaced by a space; the rest of the status is kept.
  EXPECT_THAT(r.err, HasSubstr("(RUN [2JNING)"));
}

TEST_P(Scan, InterruptStopsTheWaitAtOnce) {
  Script({"QUEUED"});
  // The one-hour poll interval means only the interrupt character can end the wait. It is typed
  // once "waiting for it to finish" appears on the terminal.
  auto r = TavPty({"scan", "trigger", "libs", "lib", "1.0", "--wait", "--poll-interval", "1h"},
                  {{"waiting for it to finish", "\x03"}});
  // The run ends on its own rather than hitting the harness timeout. Its exit code is neither
  // success nor the threshold code 5, and it prints no timeout message.
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.exit_code, 5);
  EXPECT_THAT(r.output, Not(HasSubstr("timed out")));
}

// Every test in the suite runs once per edition.
INSTANTIATE_TEST_SUITE_P(Editions, Scan, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
