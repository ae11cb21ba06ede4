// `tav repo retention` against the test panel of both editions: reading and
// changing the rules without losing the ones not named, switching the policy
// on and off, previews, runs, and the refusals before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Fixture run once for each edition listed in `e2e::kEditions`. Every test starts with the NPM
// repository "libs" and reaches it in the panel state as alice's "libs" through `FindRepo`.
class Retention : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("libs", "NPM"); }

  // An enabled policy with rules unlike the defaults.
  void SeedPolicy() {
    p_.With([](panel::State& s) {
      panel::RetentionPolicy p;
      p.Enabled = true;
      p.Cadence = "MONTHLY";
      p.PackageRegex = "lib-.*";
      p.KeepVersionRegex = "^1\\.";
      p.KeepLastN = 5;
      p.KeepDays = 90;
      p.PrereleaseOnly = true;
      p.LastRunAt = base::Time::Date(2026, 3, 1, 14, 5);
      s.FindRepo("alice", "libs")->Retention = p;
    });
  }

  // Reads the policy straight from the panel state. If the repository holds none, a
  // default-constructed `RetentionPolicy` is returned, so fields such as `Enabled` and `KeepLastN`
  // can still be checked.
  panel::RetentionPolicy Stored() {
    return p_.With(
        [](panel::State& s) { return s.FindRepo("alice", "libs")->Retention.value_or(panel::RetentionPolicy{}); });
  }

  // Path of the policy resource; the status, preview and run routes asserted below all hang under
  // it.
  std::string Policy() const { return Own("libs") + "/retention-policy"; }
};

// The tab-separated row follows the column order of the TTY header: enabled, cadence, packages,
// keep last, keep days, keep versions, prerelease only, last run and next run. "-" marks an unset
// value. Cadence is shown in lower case in the table but stays upper case in JSON.
TEST_P(Retention, GetShowsTheDefaultPolicyInEveryForm) {
  auto table = Tav({"repo", "retention", "get", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "false\tweekly\t.*\t10\t30\t-\tfalse\t-\t-\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET " + Policy()));

  auto tty = TavPty({"repo", "retention", "get", "libs"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_THAT(tty.output,
              HasSubstr("ENABLED  CADENCE  PACKAGES MATCHING  KEEP LAST  KEEP DAYS  KEEP VERSIONS MATCHING  "
                        "PRERELEASE ONLY  LAST RUN  NEXT RUN\r\n"));

  SeedPolicy();
  auto js = Tav({"repo", "retention", "get", "libs", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json got = json::parse(js.out);
  EXPECT_EQ(got["enabled"], true);
  EXPECT_EQ(got["cadence"], "MONTHLY");
  EXPECT_EQ(got["keepLastN"], 5);
  EXPECT_EQ(got["lastRunAt"], "2026-03-01T14:05:00Z");
  auto seeded = Tav({"repo", "retention", "get", "libs"});
  EXPECT_EQ(seeded.out, "true\tmonthly\tlib-.*\t5\t90\t^1\\.\ttrue\t2026-03-01 14:05\t-\n");
}

// `set` first GETs the policy and then PUTs the complete rule set. Rules not named by a flag are
// sent with their stored values, so they are not lost.
TEST_P(Retention, SetSendsEveryRuleAndChangesOnlyTheNamedOnes) {
  SeedPolicy();
  struct Case {
    std::vector<std::string> flags;
    json want;  // the rules sent
  };
  // The seeded rules as they go on the wire. "enabled" is absent because the PUT body never
  // carries the switch.
  const json seeded = {{"cadence", "MONTHLY"}, {"packageRegex", "lib-.*"}, {"keepVersionRegex", "^1\\."},
                       {"keepLastN", 5},       {"keepDays", 90},           {"prereleaseOnly", true}};
  // `merge_patch` replaces only the keys it names. For example, `with({{"keepLastN", 3}})` yields
  // `seeded` with `keepLastN` 3 and the other five rules unchanged.
  auto with = [&](json patch) {
    json j = seeded;
    j.merge_patch(patch);
    return j;
  };
  // "Weekly" is sent as "WEEKLY", so cadence case is folded. An empty `--keep-version-regex` is a
  // valid way to clear that rule. A `--keep-days` of 0 is accepted.
  const std::vector<Case> cases = {
      {{"--cadence", "Weekly"}, with({{"cadence", "WEEKLY"}})},
      {{"--keep-version-regex="}, with({{"keepVersionRegex", ""}})},
      {{"--keep-last", "3", "--keep-days", "0"}, with({{"keepLastN", 3}, {"keepDays", 0}})},
      {{"--prerelease-only=false", "--package-regex", ".*"}, with({{"prereleaseOnly", false}, {"packageRegex", ".*"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    // Reseeding makes every case start from `seeded`, not from the PUT of the case before it.
    SeedPolicy();
    p_.ClearRequests();
    std::vector<std::string> args = {"repo", "retention", "set", "libs", "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre("GET " + Policy(), "PUT " + Policy()));
    EXPECT_EQ(sent[1].JSON(), c.want);
    // The switch is not part of the rules: the policy stays on.
    EXPECT_TRUE(Stored().Enabled);
    EXPECT_EQ(json::parse(r.out)["enabled"], true);
  }
}

// `reads` tells where each refusal happens. With 0, flag parsing rejects the input before any
// request: no flags at all, or 3000000000 (above the 32-bit maximum of 2147483647), or -2147483649
// (one below the minimum). With 1, the value is checked only after the policy GET. Every such
// refusal exits 2.
TEST_P(Retention, SetRefusesBadRulesAtTheRightPoint) {
  SeedPolicy();
  struct Case {
    std::vector<std::string> flags;
    std::string error;
    int reads;  // policy reads before the refusal
  };
  const std::vector<Case> cases = {
      {{},
       "nothing to change; pass --cadence, --package-regex, --keep-version-regex, --keep-last, --keep-days or "
       "--prerelease-only",
       0},
      {{"--cadence", "hourly"}, "--cadence must be daily, weekly, biweekly, monthly or quarterly, got \"hourly\"", 1},
      {{"--cadence", " weekly"}, "--cadence must be daily, weekly, biweekly, monthly or quarterly, got \" weekly\"", 1},
      {{"--package-regex", ""}, "--package-regex cannot be empty; use .* for every package", 1},
      {{"--keep-last", "3000000000"}, "\"3000000000\"", 0},
      {{"--keep-days", "-2147483649"}, "\"-2147483649\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    p_.ClearRequests();
    std::vector<std::string> args = {"repo", "retention", "set", "libs"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // Builds `c.reads` copies of the GET line; when `reads` is 0 this is empty, meaning no request
    // was sent.
    std::vector<std::string> want(c.reads, "GET " + Policy());
    EXPECT_EQ(Lines(Sent()), want);
  }
}

// A refusal that comes from the server exits 1, not 2. Its stderr carries both the readable detail
// and the message id.
TEST_P(Retention, ServerRefusalsCarryTheirDetailAndHint) {
  // A disabled policy takes no rules.
  auto disabled = Tav({"repo", "retention", "set", "libs", "--keep-last", "4"});
  EXPECT_EQ(disabled.exit_code, 1);
  EXPECT_THAT(disabled.err, HasSubstr("enable it before changing it"));
  EXPECT_THAT(disabled.err, HasSubstr("retentionPolicyDisabled"));
  auto run = Tav({"repo", "retention", "run", "libs", "--yes"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("retentionPolicyDisabled"));

  // The paid-plan refusal is checked only on the cloud edition.
  if (!Cloud()) return;
  p_.With([](panel::State& s) { s.FindRepo("alice", "libs")->FreePlan = true; });
  auto free = Tav({"repo", "retention", "get", "libs"});
  EXPECT_EQ(free.exit_code, 1);
  EXPECT_THAT(free.err, HasSubstr("planUpgradeRequired"));
  EXPECT_THAT(free.err, HasSubstr("This needs a paid Tavrin Cloud plan: retention and cleanup policies are not "
                                  "available on the Free plan of the repository's owner."));
}

// Turning the policy on deletes versions at once, so `enable` requires a confirmation. Without
// `--yes`, `--no-input` exits 2 and an answer of "n" exits 1, and neither sends a request.
// `disable` proceeds even under `--no-input`.
TEST_P(Retention, EnableAsksAndDisableDoesNot) {
  auto refused = Tav({"repo", "retention", "enable", "libs", "--no-input"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("a confirmation is required but prompting is disabled"));
  EXPECT_TRUE(Sent().empty());

  auto declined = TavPty({"repo", "retention", "enable", "libs"}, {{"[y/N]: ", "n\n"}});
  EXPECT_EQ(declined.exit_code, 1) << declined.output;
  EXPECT_THAT(declined.output, HasSubstr("Turn on the retention policy of \"libs\" on " + p_.HostPort() +
                                         "? It runs at once with its current rules and deletes the versions they "
                                         "match. [y/N]: "));
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(Stored().Enabled);

  auto on = Tav({"repo", "retention", "enable", "libs", "--yes"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_THAT(on.out, ::testing::StartsWith("true\tweekly\t"));
  auto sent = Sent();
  // Both switches use a PATCH to `/status` whose body is only `{"enabled": ...}`. The rules are
  // not sent.
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Policy() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", true}}));

  p_.ClearRequests();
  auto off = Tav({"repo", "retention", "disable", "libs", "--no-input", "--output", "json"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(json::parse(off.out)["enabled"], false);
  sent = Sent();
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Policy() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", false}}));
}

// The second candidate has no size: its row shows "-" and it adds nothing to the total. That
// leaves 2048 bytes, printed as "2.0 KiB".
TEST_P(Retention, PreviewTableOnStdoutTotalOnStderrOrOneObject) {
  SeedPolicy();
  p_.With([](panel::State& s) {
    s.FindRepo("alice", "libs")->RetentionCandidates = {
        {"lib-a", "0.1.0", base::Time::Date(2026, 1, 2), 2048},
        {"lib-b", "0.2.0-rc.1", base::Time::Date(2026, 1, 5), std::nullopt},
    };
  });
  auto table = Tav({"repo", "retention", "preview", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "lib-a\t0.1.0\t2026-01-02\t2.0 KiB\nlib-b\t0.2.0-rc.1\t2026-01-05\t-\n");
  EXPECT_EQ(table.err, "A run now would delete 2 versions (2.0 KiB).\n");
  auto sent = Sent();
  // Without flags, the preview POSTs the rules it read from the stored policy (`keepLastN` 5).
  ASSERT_THAT(Lines(sent), ElementsAre("GET " + Policy(), "POST " + Policy() + "/actions/preview"));
  EXPECT_EQ(sent[1].JSON()["keepLastN"], 5);

  // A flag changes the preview only.
  p_.ClearRequests();
  auto js = Tav({"repo", "retention", "preview", "libs", "--keep-last", "3", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(js.err, "");
  json got = json::parse(js.out);
  EXPECT_EQ(got["versionCount"], 2);
  EXPECT_EQ(got["totalBytes"], 2048);
  EXPECT_EQ(got["versions"].size(), 2u);
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].JSON(), json({{"cadence", "MONTHLY"},
                                  {"packageRegex", "lib-.*"},
                                  {"keepVersionRegex", "^1\\."},
                                  {"keepLastN", 3},
                                  {"keepDays", 90},
                                  {"prereleaseOnly", true}}));
  EXPECT_EQ(Stored().KeepLastN, 5);
}

// `run` only starts the job. Even with `--output json`, stdout stays empty and the notice goes to
// stderr.
TEST_P(Retention, RunTellsOnStderrOnlyAndRunsListsTheHistory) {
  SeedPolicy();
  auto run = Tav({"repo", "retention", "run", "libs", "--yes", "--output", "json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Started the retention run of \"libs\"; the server finishes it in the background. tav repo retention "
            "runs libs shows the outcome.\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("POST " + Policy() + "/actions/run"));

  p_.With([](panel::State& s) {
    auto& runs = s.FindRepo("alice", "libs")->RetentionRuns;
    runs.push_back({.ID = "r1",
                    .Manual = false,
                    .Status = "PARTIAL",
                    .DeletedVersions = 4,
                    .FailedVersions = 1,
                    .FreedBytes = 3 << 20,
                    .ErrorMessage = "lib-a 0.1.0: in use",
                    .StartedAt = base::Time::Date(2026, 2, 1, 3, 0)});
    runs[0].StartedAt = base::Time::Date(2026, 3, 2, 8, 9);
  });
  p_.ClearRequests();
  auto table = Tav({"repo", "retention", "runs", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::vector<std::string> lines;
  // The server assigns the manual run's ID, so the expected row reads it back from the state.
  std::string id = p_.With([](panel::State& s) { return s.FindRepo("alice", "libs")->RetentionRuns[0].ID; });
  EXPECT_EQ(table.out, id + "\t2026-03-02 08:09\trunning\tmanual\t0\t0\t0 B\t-\n" +
                           "r1\t2026-02-01 03:00\tpartial\tschedule\t4\t1\t3.0 MiB\tlib-a 0.1.0: in use\n");

  p_.ClearRequests();
  auto limited = Tav({"repo", "retention", "runs", "libs", "--limit", "1", "--output", "json"});
  ASSERT_EQ(limited.exit_code, 0) << limited.err;
  EXPECT_EQ(json::parse(limited.out).size(), 1u);

  p_.ClearRequests();
  // A negative `--limit` is refused during parsing (exit 2) before any request.
  auto negative = Tav({"repo", "retention", "runs", "libs", "--limit", "-1"});
  EXPECT_EQ(negative.exit_code, 2);
  EXPECT_THAT(negative.err, HasSubstr("--limit must not be negative, got -1"));
  EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, Retention, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
