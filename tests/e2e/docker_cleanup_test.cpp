// `tav docker cleanup` against the test panel of both editions: the policy
// in every output form, changes that keep what is not named, switching it
// on and off, runs, deleting what no tag reaches, and the refusals made
// before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Each test starts with a DOCKER repository named img on the panel of the edition under test.
class DockerCleanup : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("img", "DOCKER"); }

  // Writes a full policy straight into the panel's state, bypassing tav. Enabled is true so the
  // policy tests can check that it stays on.
  void SeedPolicy() {
    p_.With([](panel::State& s) {
      panel::CleanupPolicy p;
      p.Enabled = true;
      p.Cadence = "MONTHLY";
      p.KeepLastN = 5;
      p.KeepDays = 30;
      p.NameRegex = "^dev-";
      p.NameRegexKeep = "^release-";
      // The time is set to the second: the table shows only "04:30", while JSON keeps ":59Z".
      p.NextRunAt = base::Time::Date(2026, 3, 1, 4, 30, 59);
      s.FindRepo("alice", "img")->Cleanup = p;
    });
  }

  // A copy of the repository as the server holds it, used to check state on the server side.
  panel::Repo Stored() {
    return p_.With([](panel::State& s) { return *s.FindRepo("alice", "img"); });
  }

  std::string Policy() const { return Own("img") + "/docker/cleanup-policy"; }
};

TEST_P(DockerCleanup, ShowPrintsThePolicyInEveryForm) {
  auto table = Tav({"docker", "cleanup", "show", "img"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // Before seeding, show prints the defaults as one tab-separated line, because standard output is
  // not a terminal; it sends a single GET.
  EXPECT_EQ(table.out, "false\tweekly\t0\t0\t.*\t-\t-\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET " + Policy()));

  SeedPolicy();
  auto tty = TavPty({"docker", "cleanup", "show", "img"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  // Under a pty, show prints an aligned header row; the terminal ends lines with \r\n.
  EXPECT_THAT(tty.output, HasSubstr("ENABLED  CADENCE  KEEP LAST  KEEP DAYS  DELETE TAGS MATCHING  KEEP TAGS MATCHING  "
                                    "NEXT RUN\r\n"));
  EXPECT_THAT(tty.output, HasSubstr("2026-03-01 04:30"));

  auto js = Tav({"docker", "cleanup", "show", "img", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json got = json::parse(js.out);
  // JSON output uses the server's camelCase field names and raw values, such as the upper-case
  // cadence.
  EXPECT_EQ(got["cadence"], "MONTHLY");
  EXPECT_EQ(got["nameRegexKeep"], "^release-");
  EXPECT_EQ(got["nextRunAt"], "2026-03-01T04:30:59Z");
}

TEST_P(DockerCleanup, PolicySendsTheWholeFormAndChangesOnlyTheNamedFields) {
  const json seeded = {{"enabled", true}, {"cadence", "MONTHLY"}, {"keepLastN", 5},
                       {"keepDays", 30},  {"nameRegex", "^dev-"}, {"nameRegexKeep", "^release-"}};
  // Returns the seeded form with patch merged in; merge_patch removes a key whose value is null,
  // so the expected body then lacks that field.
  auto with = [&](json patch) {
    json j = seeded;
    j.merge_patch(patch);
    return j;
  };
  struct Case {
    std::vector<std::string> flags;
    json want;
  };
  // Cadence is case-insensitive and sent in upper case, so "Quarterly" becomes "QUARTERLY".
  // --keep-last 0 drops keepLastN from the body while keepDays is set to 7, and an empty
  // --keep-regex= drops nameRegexKeep.
  const std::vector<Case> cases = {
      {{"--cadence", "WEEKLY"}, with({{"cadence", "WEEKLY"}})},
      {{"--cadence", "Quarterly", "--name-regex", ".*"}, with({{"cadence", "QUARTERLY"}, {"nameRegex", ".*"}})},
      {{"--keep-last", "0", "--keep-days", "7"}, with({{"keepLastN", nullptr}, {"keepDays", 7}})},
      {{"--keep-regex="}, with({{"nameRegexKeep", nullptr}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    // Reseeding gives each case the same starting policy, and clearing the requests leaves only
    // this run's in Sent.
    SeedPolicy();
    p_.ClearRequests();
    std::vector<std::string> args = {"docker", "cleanup", "policy", "img", "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre("GET " + Policy(), "PUT " + Policy()));
    EXPECT_EQ(sent[1].JSON(), c.want);
    // No flag names enabled, and it stays true.
    EXPECT_TRUE(Stored().Cleanup->Enabled);
  }
}

TEST_P(DockerCleanup, RefusalsComeBeforeAnyChange) {
  SeedPolicy();
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int reads;  // policy reads before the refusal
  };
  // Only the cadence check comes after reading the policy. 3000000000 is beyond the 32-bit signed
  // maximum of 2147483647, and its refusal quotes the value. enable needs an explicit value, and
  // "run" and "unused" need a confirmation.
  const std::vector<Case> cases = {
      {{"policy", "img"},
       "nothing to change; pass --cadence, --keep-last, --keep-days, --name-regex or --keep-regex",
       0},
      {{"policy", "img", "--cadence", "yearly"},
       "--cadence must be daily, weekly, biweekly, monthly or quarterly, got \"yearly\"",
       1},
      {{"policy", "img", "--keep-last", "3000000000"}, "\"3000000000\"", 0},
      {{"enable", "img"}, "pass --enabled=true or --enabled=false", 0},
      {{"enable", "img", "--enabled", "--no-input"}, "a confirmation is required but prompting is disabled", 0},
      {{"run", "img", "--no-input"}, "a confirmation is required but prompting is disabled", 0},
      {{"unused", "img"}, "a confirmation is required but prompting is disabled", 0},
      {{"show"}, "\"tav docker cleanup show\" needs 1 argument(s), got 0", 0},
      {{"run", "img", "other"}, "\"tav docker cleanup run\" needs 1 argument(s), got 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    p_.ClearRequests();
    std::vector<std::string> args = {"docker", "cleanup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    // c.reads copies of the GET line, which is empty when nothing may be sent.
    std::vector<std::string> want(c.reads, "GET " + Policy());
    EXPECT_EQ(Lines(Sent()), want);
  }
  // No refusal started a cleanup run.
  EXPECT_EQ(Stored().CleanupRuns, 0);
}

TEST_P(DockerCleanup, EnableAsksOnlyToTurnOn) {
  // Declining the prompt exits 1 and sends nothing.
  auto declined = TavPty({"docker", "cleanup", "enable", "img", "--enabled"}, {{"[y/N]: ", "n\n"}});
  EXPECT_EQ(declined.exit_code, 1) << declined.output;
  EXPECT_THAT(declined.output, HasSubstr("Turn on the cleanup policy of \"img\" on " + p_.HostPort() +
                                         "? It deletes tags on its schedule. [y/N]: "));
  EXPECT_TRUE(Sent().empty());

  // --yes skips the prompt; the change is a single PATCH of the status carrying only enabled.
  auto on = Tav({"docker", "cleanup", "enable", "img", "--enabled=true", "--yes"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(on.out, "true\tweekly\t0\t0\t.*\t-\t-\n");
  auto sent = Sent();
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Policy() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", true}}));

  p_.ClearRequests();
  // Turning the policy off succeeds under --no-input with no confirmation, so only turning it on
  // asks.
  auto off = Tav({"docker", "cleanup", "enable", "img", "--enabled=false", "--no-input", "--output", "json"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(json::parse(off.out)["enabled"], false);
  sent = Sent();
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Policy() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", false}}));
}

TEST_P(DockerCleanup, RunStartsItAndPrintsNothingOnStandardOutput) {
  // Neither --output yaml nor --jq puts anything on standard output; the one notice goes to
  // standard error.
  auto r = Tav({"docker", "cleanup", "run", "img", "--yes", "--output", "yaml", "--jq", ".x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Started the cleanup of \"img\"; the server finishes it in the background.\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("POST " + Policy() + "/actions/run"));
  EXPECT_EQ(Stored().CleanupRuns, 1);
}

TEST_P(DockerCleanup, UnusedDeletesManifestsThenLayers) {
  // The four counts come back tab-separated, with 1 << 20 printed as 1048576.
  p_.With([](panel::State& s) { s.FindRepo("alice", "img")->Garbage = {3, 4096, 7, 1 << 20}; });
  auto r = Tav({"docker", "cleanup", "unused", "img", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "3\t4096\t7\t1048576\n");
  // Untagged manifests are deleted first, then orphan layers.
  EXPECT_THAT(Lines(Sent()), ElementsAre("DELETE " + Own("img") + "/docker/untagged-manifests",
                                         "DELETE " + Own("img") + "/docker/orphan-layers"));

  p_.ClearRequests();
  // The fault's route pattern differs by edition: on Cloud it has an owner segment.
  p_.Inject(panel::Fault::Status(500).On(
      "DELETE", Cloud() ? "/api/repos/{owner}/{repo}/docker/orphan-layers" : "/api/repos/{repo}/docker/orphan-layers"));
  auto half = Tav({"docker", "cleanup", "unused", "img", "--yes"});
  EXPECT_EQ(half.exit_code, 1);
  EXPECT_EQ(half.out, "");
  // The first DELETE succeeds and the second fails, so the message says what was already deleted;
  // the exit code is 1 and standard output stays empty.
  EXPECT_THAT(half.err, HasSubstr("the untagged manifests were deleted, but deleting the unused layers failed: "));
}

TEST_P(DockerCleanup, FreePlanIsRefusedByTheServer) {
  // Only Cloud has plans; the server's refusal code planUpgradeRequired reaches standard error,
  // and the exit code is 1.
  if (!Cloud()) GTEST_SKIP() << "Tavrin OS has no plans";
  p_.With([](panel::State& s) { s.FindRepo("alice", "img")->FreePlan = true; });
  auto r = Tav({"docker", "cleanup", "show", "img"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("planUpgradeRequired"));
}

INSTANTIATE_TEST_SUITE_P(Editions, DockerCleanup, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
