// The retention, Docker cleanup and Maven signing tools of tav mcp against
// the test panel: what each refuses before sending anything, the exact
// bodies of the changes it sends, and the SDK client calling every one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::ElementsAre;

const char* kKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGN0\n-----END PGP PUBLIC KEY BLOCK-----\n";
const char* kStore = "0b4c2f6e-1d1a-4c57-9a0e-5f6f3c2d1e0a";
const char* kKeyID = "7d2a1c3b-0000-4c57-9a0e-5f6f3c2d1e0b";

class McpPolicy : public McpPanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "MAVEN"});
    p_.AddRepo({.Owner = "alice", .Name = "img", .Type = "DOCKER"});
    token_ = p_.IssueToken("alice");
    SeedRetention(true);
    SeedCleanup(true);
  }

  void SeedRetention(bool enabled) {
    p_.With([enabled](panel::State& s) {
      panel::Repo* r = s.FindRepo("alice", "libs");
      r->Retention = panel::RetentionPolicy{.Enabled = enabled,
                                            .Cadence = "WEEKLY",
                                            .PackageRegex = "^com\\.acme\\..*",
                                            .KeepVersionRegex = "^1\\.",
                                            .KeepLastN = 10,
                                            .KeepDays = 30,
                                            .PrereleaseOnly = true};
    });
  }

  void SeedCleanup(bool enabled) {
    p_.With([enabled](panel::State& s) {
      s.FindRepo("alice", "img")->Cleanup = panel::CleanupPolicy{.Enabled = enabled,
                                                                 .Cadence = "WEEKLY",
                                                                 .KeepLastN = 5,
                                                                 .KeepDays = 14,
                                                                 .NameRegex = ".*",
                                                                 .NameRegexKeep = "^v"};
    });
  }

  // The requests of the tools: without the credential checks of the write
  // gate, which read the profile.
  std::vector<panel::Request> Work() const {
    std::vector<panel::Request> out;
    for (auto& r : Sent()) {
      if (r.Path.rfind("/api/profile", 0) == 0) continue;
      out.push_back(r);
    }
    return out;
  }

  std::string Retention() const { return Own("libs") + "/retention-policy"; }
  std::string Cleanup() const { return Own("img") + "/docker/cleanup-policy"; }
  std::string Stores() const { return Cloud() ? "/api/mvn/key-stores/alice/libs" : "/api/mvn/key-stores/libs"; }
};

// Every refusal comes before any request: the order of the checks decides
// which message a call with several faults gets.
TEST_P(McpPolicy, RefusalsFollowTheCheckOrderAndSendNothing) {
  const std::string notUUID = "st1";
  auto confirmOf = [&](const std::string& target) {
    return base::Sprintf("invalid argument confirm: it must repeat the %s exactly (%q); nothing was sent", "repo",
                         target);
  };
  const std::string retentionNothing =
      "nothing to change; give cadence, package_regex, keep_version_regex, keep_last, keep_days or prerelease_only";
  const std::string cleanupNothing = "nothing to change; give cadence, keep_last, keep_days, name_regex or keep_regex";
  auto cadence = [](const std::string& got) {
    return base::Sprintf("invalid argument cadence: it must be daily, weekly, biweekly, monthly or quarterly, got %q",
                         got);
  };
  ExpectRefused({
      // retention
      {"set_retention_policy", {{"repo", "libs"}}, retentionNothing},
      {"set_retention_policy", {{"repo", "libs"}, {"cadence", ""}, {"package_regex", ""}}, retentionNothing},
      {"set_retention_policy", {{"repo", "libs"}, {"cadence", "hourly"}, {"keep_last", 3}}, cadence("hourly")},
      {"preview_retention",
       {{"repo", "libs"}, {"cadence", "hourly"}, {"limit", 500}},
       "limit must be between 1 and 200, got 500"},
      {"preview_retention", {{"repo", "libs"}, {"cadence", "Hourly"}}, cadence("Hourly")},
      {"list_retention_runs", {{"repo", "libs"}, {"limit", -1}}, "limit must be between 1 and 200, got -1"},
      {"set_retention_status", {{"repo", "libs"}, {"enabled", true}, {"confirm", "alice"}}, confirmOf("libs")},
      {"set_retention_status", {{"repo", "libs"}, {"enabled", false}, {"confirm", "libs "}}, confirmOf("libs")},
      {"run_retention", {{"repo", "libs"}, {"confirm", "alice"}}, confirmOf("libs")},
      {"run_retention", {{"repo", "  "}, {"confirm", "  "}}, "invalid argument repo: it is empty"},
      {"set_retention_policy",
       {{"repo", "libs"}, {"keep_last", 4294967296LL}},
       "invalid argument keep_last: it must be a 32-bit integer, got 4294967296"},
      // Docker cleanup
      {"set_docker_cleanup_policy", {{"repo", "img"}}, cleanupNothing},
      {"set_docker_cleanup_policy", {{"repo", "img"}, {"name_regex", ""}, {"keep_regex", ""}}, cleanupNothing},
      {"set_docker_cleanup_policy", {{"repo", "img"}, {"cadence", "hourly"}, {"keep_last", 1}}, cadence("hourly")},
      {"set_docker_cleanup_status", {{"repo", "img"}, {"enabled", true}, {"confirm", "IMG"}}, confirmOf("img")},
      {"run_docker_cleanup", {{"repo", "img"}, {"confirm", ""}}, confirmOf("img")},
      {"delete_docker_unused",
       {{"repo", "img"}, {"what", "Orphan_Layers"}, {"confirm", "img"}},
       "invalid argument what: it must be untagged_manifests or orphan_layers, got \"Orphan_Layers\""},
      {"delete_docker_unused",
       {{"repo", "img"}, {"what", "everything"}, {"confirm", "nope"}},
       "invalid argument what: it must be untagged_manifests or orphan_layers, got \"everything\""},
      {"delete_docker_unused", {{"repo", "img"}, {"what", "orphan_layers"}, {"confirm", "nope"}}, confirmOf("img")},
      // Maven signing
      {"list_maven_signing_keys", {{"repo", "libs"}, {"limit", 201}}, "limit must be between 1 and 200, got 201"},
      {"add_maven_signing_key",
       {{"repo", "libs"}, {"key_server_id", kStore}, {"public_key", kKey}, {"confirm", "nope"}},
       "give exactly one of key_server_id and public_key"},
      {"add_maven_signing_key",
       {{"repo", "libs"}, {"confirm", "libs"}},
       "give exactly one of key_server_id and public_key"},
      {"add_maven_signing_key",
       {{"repo", "libs"}, {"public_key", "mQINBGN0 just base64"}, {"confirm", "libs"}},
       "invalid argument public_key: it is not an ASCII-armored OpenPGP public key block"},
      {"add_maven_signing_key",
       {{"repo", "libs"}, {"public_key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"}, {"confirm", "libs"}},
       "invalid argument public_key: it is not an ASCII-armored OpenPGP public key block"},
      {"add_maven_signing_key", {{"repo", "libs"}, {"key_server_id", kStore}, {"confirm", "alice"}}, confirmOf("libs")},
      {"remove_maven_signing_key",
       {{"repo", "libs"}, {"key_store_id", kStore}, {"public_key_id", kKeyID}, {"confirm", kStore}},
       "give exactly one of key_store_id and public_key_id"},
      {"remove_maven_signing_key",
       {{"repo", "libs"}, {"confirm", "libs"}},
       "give exactly one of key_store_id and public_key_id"},
      {"remove_maven_signing_key",
       {{"repo", "libs"}, {"public_key_id", kKeyID}, {"confirm", "libs"}},
       base::Sprintf("invalid argument confirm: it must repeat the public_key_id exactly (%q); nothing was sent",
                     kKeyID)},
      {"remove_maven_signing_key",
       {{"repo", "libs"}, {"key_store_id", kStore}, {"confirm", kKeyID}},
       base::Sprintf("invalid argument confirm: it must repeat the key_store_id exactly (%q); nothing was sent",
                     kStore)},
      {"remove_maven_signing_key",
       {{"repo", "libs"}, {"key_store_id", notUUID}, {"confirm", notUUID}},
       "invalid argument key_store_id: it is not a UUID"},
  });
  EXPECT_THAT(Lines(Work()), ::testing::IsEmpty());
}

// The rules given are laid over the current policy: absent keeps, empty
// clears where the tool says so, zero and false are sent as given.
TEST_P(McpPolicy, SetRetentionPolicySendsTheCurrentPolicyWithTheGivenRules) {
  const json current = {{"cadence", "WEEKLY"},
                        {"packageRegex", "^com\\.acme\\..*"},
                        {"keepVersionRegex", "^1\\."},
                        {"keepLastN", 10},
                        {"keepDays", 30},
                        {"prereleaseOnly", true}};
  auto with = [&](json changes) {
    json want = current;
    want.update(changes);
    return want;
  };
  struct Case {
    json args;
    json body;
  };
  const std::vector<Case> cases = {
      {{{"keep_version_regex", ""}}, with({{"keepVersionRegex", ""}})},
      {{{"cadence", "Monthly"}}, with({{"cadence", "MONTHLY"}})},
      {{{"cadence", ""}, {"keep_last", 3}}, with({{"keepLastN", 3}})},
      {{{"keep_days", 0}}, with({{"keepDays", 0}})},
      {{{"prerelease_only", false}}, with({{"prereleaseOnly", false}})},
      {{{"package_regex", "^org\\..*"}, {"keep_version_regex", "-stable$"}},
       with({{"packageRegex", "^org\\..*"}, {"keepVersionRegex", "-stable$"}})},
      // The rules are sent as written, control characters and all.
      {{{"package_regex", "a%2Fb\tc"}}, with({{"packageRegex", "a%2Fb\tc"}})},
  };
  for (const auto& tc : cases) {
    SeedRetention(true);
    json args = tc.args;
    args["repo"] = "libs";
    json answer = One("set_retention_policy", args);
    auto sent = Work();
    ASSERT_THAT(Lines(sent), ElementsAre("GET " + Retention(), "PUT " + Retention())) << args.dump();
    EXPECT_EQ(sent[1].JSON(), tc.body) << args.dump();
    json policy = structured(answer);
    EXPECT_EQ(policy["enabled"], true);
    for (const auto& [k, v] : tc.body.items()) EXPECT_EQ(policy[k], v) << k;
  }

  // The server takes no rules while the policy is off; its refusal is the
  // tool's error.
  SeedRetention(false);
  json off = errorBody(One("set_retention_policy", {{"repo", "libs"}, {"keep_last", 2}}));
  EXPECT_EQ(off["status"], 400);
  EXPECT_EQ(off["code"], "retentionPolicyDisabled");
}

TEST_P(McpPolicy, PreviewLaysTheRulesOverThePolicyForThePreviewOnly) {
  p_.With([](panel::State& s) {
    s.FindRepo("alice", "libs")->RetentionCandidates = {
        {"lib-a", "0.1.0", base::Time::Date(2026, 1, 2), 2048},
        {"lib-b", "0.2.0-rc.1", base::Time::Date(2026, 1, 5), std::nullopt},
        {"lib-c", "0.3.0", base::Time::Date(2026, 1, 9), 1024},
    };
  });
  json plain = structured(One("preview_retention", {{"repo", "libs"}, {"limit", 1}}));
  auto sent = Work();
  ASSERT_THAT(Lines(sent), ElementsAre("GET " + Retention(), "POST " + Retention() + "/actions/preview"));
  EXPECT_EQ(sent[1].JSON(), json({{"cadence", "WEEKLY"},
                                  {"packageRegex", "^com\\.acme\\..*"},
                                  {"keepVersionRegex", "^1\\."},
                                  {"keepLastN", 10},
                                  {"keepDays", 30},
                                  {"prereleaseOnly", true}}));
  EXPECT_EQ(plain["versionCount"], 3);
  EXPECT_EQ(plain["totalBytes"], 3072);
  EXPECT_EQ(plain["versions"]["count"], 1);
  EXPECT_EQ(plain["versions"]["truncated"], true);
  EXPECT_EQ(
      plain["versions"]["items"],
      json::array(
          {{{"packageName", "lib-a"}, {"version", "0.1.0"}, {"createdAt", "2026-01-02T00:00:00Z"}, {"size", 2048}}}));

  json ruled = structured(One("preview_retention", {{"repo", "libs"}, {"keep_last", 1}, {"cadence", "daily"}}));
  sent = Work();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].JSON()["keepLastN"], 1);
  EXPECT_EQ(sent[1].JSON()["cadence"], "DAILY");
  EXPECT_EQ(ruled["versions"]["count"], 3);
  EXPECT_EQ(ruled["versions"]["truncated"], false);
  EXPECT_FALSE(ruled["versions"]["items"][1].contains("size")) << "a size the server does not know is left out";
  // Nothing was saved.
  EXPECT_EQ(p_.With([](panel::State& s) { return s.FindRepo("alice", "libs")->Retention->KeepLastN; }), 10);
}

TEST_P(McpPolicy, StatusRunAndRuns) {
  SeedRetention(false);
  json refused = errorBody(One("run_retention", {{"repo", "libs"}, {"confirm", "libs"}}));
  EXPECT_EQ(refused["code"], "retentionPolicyDisabled");

  json on = structured(One("set_retention_status", {{"repo", "libs"}, {"enabled", true}, {"confirm", "libs"}}));
  EXPECT_EQ(on["enabled"], true);
  auto sent = Work();
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Retention() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", true}}));

  json run = structured(One("run_retention", {{"repo", "libs"}, {"confirm", "libs"}}));
  EXPECT_EQ(run, json({{"repo", "libs"}, {"changed", "retention run started"}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("POST " + Retention() + "/actions/run"));

  p_.With([](panel::State& s) {
    auto& runs = s.FindRepo("alice", "libs")->RetentionRuns;
    panel::RetentionRun failed;
    failed.ID = "r0";
    failed.Status = "FAILED";
    failed.ErrorMessage = "disk full";
    failed.StartedAt = base::Time::Date(2026, 1, 1);
    failed.FinishedAt = base::Time::Date(2026, 1, 1, 0, 5, 0);
    runs.push_back(failed);
  });
  json runs = structured(One("list_retention_runs", {{"repo", "libs"}, {"limit", 1}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("GET " + Retention() + "/runs?page=0&size=2"));
  EXPECT_EQ(runs["count"], 1);
  EXPECT_EQ(runs["truncated"], true);
  EXPECT_EQ(runs["items"][0]["status"], "RUNNING");
  EXPECT_EQ(runs["items"][0]["manual"], true);
  EXPECT_FALSE(runs["items"][0].contains("finishedAt"));
  EXPECT_FALSE(runs["items"][0].contains("errorMessage"));
  json all = structured(One("list_retention_runs", {{"repo", "libs"}}));
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["items"][1]["errorMessage"], "disk full");

  json got = structured(One("get_retention_policy", {{"repo", "libs"}}));
  EXPECT_EQ(got["enabled"], true);
  EXPECT_EQ(got["lastRunAt"], nullptr);
  EXPECT_THAT(Lines(Work()), ElementsAre("GET " + Retention()));
}

// The cleanup form keeps the policy's state and values; a zero count is
// left out of the body, as the panel's form does.
TEST_P(McpPolicy, SetDockerCleanupPolicySendsTheCurrentPolicyWithTheGivenValues) {
  const json current = {{"enabled", true}, {"cadence", "WEEKLY"}, {"keepLastN", 5},
                        {"keepDays", 14},  {"nameRegex", ".*"},   {"nameRegexKeep", "^v"}};
  auto with = [&](json changes, std::vector<std::string> drop = {}) {
    json want = current;
    want.update(changes);
    for (const auto& d : drop) want.erase(d);
    return want;
  };
  struct Case {
    bool enabled;
    json args;
    json body;
  };
  const std::vector<Case> cases = {
      {true, {{"keep_last", 0}}, with(json::object(), {"keepLastN"})},
      {true, {{"cadence", "Monthly"}}, with({{"cadence", "MONTHLY"}})},
      {false, {{"keep_days", 30}}, with({{"enabled", false}, {"keepDays", 30}})},
      {true, {{"name_regex", "^tmp-"}, {"keep_regex", ""}}, with({{"nameRegex", "^tmp-"}})},
      {true, {{"keep_regex", "^release-"}, {"keep_days", 7}}, with({{"nameRegexKeep", "^release-"}, {"keepDays", 7}})},
  };
  for (const auto& tc : cases) {
    SeedCleanup(tc.enabled);
    json args = tc.args;
    args["repo"] = "img";
    json answer = One("set_docker_cleanup_policy", args);
    auto sent = Work();
    ASSERT_THAT(Lines(sent), ElementsAre("GET " + Cleanup(), "PUT " + Cleanup())) << args.dump();
    EXPECT_EQ(sent[1].JSON(), tc.body) << args.dump();
    EXPECT_EQ(structured(answer)["enabled"], tc.enabled) << args.dump();
  }
}

TEST_P(McpPolicy, CleanupStatusRunAndUnusedData) {
  json off = structured(One("set_docker_cleanup_status", {{"repo", "img"}, {"enabled", false}, {"confirm", "img"}}));
  EXPECT_EQ(off["enabled"], false);
  auto sent = Work();
  ASSERT_THAT(Lines(sent), ElementsAre("PATCH " + Cleanup() + "/status"));
  EXPECT_EQ(sent[0].JSON(), json({{"enabled", false}}));

  EXPECT_EQ(structured(One("run_docker_cleanup", {{"repo", "img"}, {"confirm", "img"}})),
            json({{"repo", "img"}, {"changed", "cleanup run started"}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("POST " + Cleanup() + "/actions/run"));

  p_.With([](panel::State& s) {
    s.FindRepo("alice", "img")->Garbage = {
        .UntaggedManifests = 3, .ManifestBytes = 4096, .OrphanLayers = 2, .OrphanLayerBytes = 1 << 20};
  });
  json untagged =
      structured(One("delete_docker_unused", {{"repo", "img"}, {"what", "untagged_manifests"}, {"confirm", "img"}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("DELETE " + Own("img") + "/docker/untagged-manifests"));
  EXPECT_EQ(untagged, json({{"repo", "img"},
                            {"what", "untagged_manifests"},
                            {"cleanup",
                             {{"deletedManifests", 3},
                              {"freedManifestBytes", 4096},
                              {"orphanLayersScheduled", 2},
                              {"orphanLayerBytes", 1 << 20}}}}));
  json orphans =
      structured(One("delete_docker_unused", {{"repo", "img"}, {"what", "orphan_layers"}, {"confirm", "img"}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("DELETE " + Own("img") + "/docker/orphan-layers"));
  EXPECT_EQ(orphans, json({{"repo", "img"}, {"what", "orphan_layers"}}));
}

TEST_P(McpPolicy, SigningKeysListAddAndRemove) {
  p_.With([](panel::State& s) {
    s.KeyServers = {{kStore, "keys.openpgp.example", "OpenPGP keys"}, {"ks2", "keyserver.example", "Ubuntu"}};
    panel::Repo* r = s.FindRepo("alice", "libs");
    r->KeyStores = {{"st1", kStore}, {"st2", "ks2"}};
    r->PublicKeys = {
        {kKeyID, "00000000000000A1", "FP1", "Alice <a@example.com>", "armor", base::Time::Date(2026, 1, 2)},
        {"pk2", "00000000000000A2", "FP2", "", "armor", base::Time::Date(2026, 1, 3)}};
  });
  json one = structured(One("list_maven_signing_keys", {{"repo", "libs"}, {"limit", 1}}));
  EXPECT_THAT(Lines(Work()),
              ElementsAre("GET " + Stores() + "?page=0&size=2", "GET " + Stores() + "/public-keys?page=0&size=2"));
  EXPECT_EQ(one["keyStores"]["count"], 1);
  EXPECT_EQ(one["keyStores"]["truncated"], true);
  EXPECT_EQ(one["keyStores"]["items"][0], json({{"id", "st1"},
                                                {"allowedKeyserverId", kStore},
                                                {"host", "keys.openpgp.example"},
                                                {"displayName", "OpenPGP keys"}}));
  EXPECT_EQ(one["publicKeys"]["count"], 1);
  EXPECT_EQ(one["publicKeys"]["truncated"], true);
  json all = structured(One("list_maven_signing_keys", {{"repo", "libs"}}));
  EXPECT_EQ(all["publicKeys"]["truncated"], false);
  EXPECT_FALSE(all["publicKeys"]["items"][1].contains("userId"));

  // A failed key-store listing ends the call before the public keys.
  p_.Inject(panel::Fault::Status(500).On("GET", Stores()).Times(1));
  EXPECT_EQ(errorBody(One("list_maven_signing_keys", {{"repo", "libs"}}))["status"], 500);
  EXPECT_EQ(Work().size(), 1u);

  json key = structured(One("add_maven_signing_key", {{"repo", "libs"}, {"public_key", kKey}, {"confirm", "libs"}}));
  auto sent = Work();
  ASSERT_THAT(Lines(sent), ElementsAre("POST " + Stores() + "/public-keys"));
  EXPECT_EQ(sent[0].JSON()["armoredKey"], kKey);
  EXPECT_EQ(key["repo"], "libs");
  EXPECT_FALSE(key.contains("keyStore"));
  EXPECT_EQ(key["publicKey"]["keyId"].get<std::string>().size(), 16u);

  p_.With([](panel::State& s) { s.FindRepo("alice", "libs")->KeyStores.clear(); });
  json store =
      structured(One("add_maven_signing_key", {{"repo", "libs"}, {"key_server_id", kStore}, {"confirm", "libs"}}));
  sent = Work();
  ASSERT_THAT(Lines(sent), ElementsAre("POST " + Stores()));
  EXPECT_EQ(sent[0].JSON(), json({{"allowedKeyserverId", kStore}}));
  EXPECT_EQ(store["keyStore"]["host"], "keys.openpgp.example");
  EXPECT_FALSE(store.contains("publicKey"));

  json removed =
      structured(One("remove_maven_signing_key", {{"repo", "libs"}, {"public_key_id", kKeyID}, {"confirm", kKeyID}}));
  EXPECT_THAT(Lines(Work()), ElementsAre("DELETE " + Stores() + "/public-keys/" + kKeyID));
  EXPECT_EQ(removed, json({{"repo", "libs"}, {"id", kKeyID}, {"removed", true}}));

  // A failure names what was to be removed and keeps the panel's error.
  json gone =
      errorBody(One("remove_maven_signing_key", {{"repo", "libs"}, {"key_store_id", kStore}, {"confirm", kStore}}));
  EXPECT_EQ(gone["status"], 404);
  EXPECT_EQ(gone["code"], "keyStoreNotFound");
  EXPECT_THAT(gone["detail"].get<std::string>(),
              ::testing::StartsWith(std::string("removing key_store_id ") + kStore + ": "));
}

// owner picks another account's repository on Tavrin Cloud; Tavrin OS has
// no owners and refuses it before any request.
TEST_P(McpPolicy, OwnerAddressesAnotherAccountsRepository) {
  p_.AddAccount({.Username = "bob"});
  p_.AddRepo({.Owner = "bob", .Name = "shared", .Type = "MAVEN"});
  json answer = One("get_retention_policy", {{"owner", "bob"}, {"repo", "shared"}});
  if (Cloud()) {
    EXPECT_THAT(Lines(Work()), ElementsAre("GET /api/repos/bob/shared/retention-policy"));
  } else {
    EXPECT_EQ(errorBody(answer)["code"], "usageError");
    EXPECT_THAT(errorBody(answer)["detail"].get<std::string>(), ::testing::HasSubstr("leave the owner out"));
    EXPECT_THAT(Lines(Work()), ::testing::IsEmpty());
  }
}

// The real client: every tool of the area listed for a manage token, each
// result validated against its output schema.
TEST_P(McpPolicy, TheSDKClientUsesEveryPolicyTool) {
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  p_.With([](panel::State& s) {
    s.KeyServers = {{kStore, "keys.openpgp.example", "OpenPGP keys"}};
    panel::Repo* r = s.FindRepo("alice", "libs");
    r->KeyStores = {{"st1", "other"}};
    r->PublicKeys = {{kKeyID, "00000000000000A1", "FP1", "", "armor", base::Time::Date(2026, 1, 2)}};
    r->RetentionCandidates = {{"lib-a", "0.1.0", base::Time::Date(2026, 1, 2), std::nullopt}};
    panel::RetentionRun done;
    done.ID = "r1";
    done.StartedAt = base::Time::Date(2026, 1, 1);
    done.FinishedAt = base::Time::Date(2026, 1, 1, 0, 1, 0);
    r->RetentionRuns = {done};
  });
  auto c = SdkCall;
  json calls = {
      c("get_retention_policy", {{"repo", "libs"}}),
      c("preview_retention", {{"repo", "libs"}, {"keep_days", 0}}),
      c("list_retention_runs", {{"repo", "libs"}}),
      c("set_retention_policy", {{"repo", "libs"}, {"cadence", "daily"}}),
      c("set_retention_status", {{"repo", "libs"}, {"enabled", true}, {"confirm", "libs"}}),
      c("run_retention", {{"repo", "libs"}, {"confirm", "libs"}}),
      c("set_docker_cleanup_policy", {{"repo", "img"}, {"keep_last", 3}}),
      c("set_docker_cleanup_status", {{"repo", "img"}, {"enabled", true}, {"confirm", "img"}}),
      c("run_docker_cleanup", {{"repo", "img"}, {"confirm", "img"}}),
      c("delete_docker_unused", {{"repo", "img"}, {"what", "untagged_manifests"}, {"confirm", "img"}}),
      c("delete_docker_unused", {{"repo", "img"}, {"what", "orphan_layers"}, {"confirm", "img"}}),
      c("list_maven_signing_keys", {{"repo", "libs"}}),
      c("add_maven_signing_key", {{"repo", "libs"}, {"key_server_id", kStore}, {"confirm", "libs"}}),
      c("add_maven_signing_key", {{"repo", "libs"}, {"public_key", kKey}, {"confirm", "libs"}}),
      c("remove_maven_signing_key", {{"repo", "libs"}, {"public_key_id", kKeyID}, {"confirm", kKeyID}}),
  };
  json report = RunSdk(calls);
  ExpectListed(report, calls);
  ExpectEveryCallValidated(report, calls);
}

INSTANTIATE_TEST_SUITE_P(Editions, McpPolicy, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
