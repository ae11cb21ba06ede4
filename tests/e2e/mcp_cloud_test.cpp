// The Tavrin Cloud tools of tav mcp (webhooks, proxy upstreams and cache,
// collaborators) against the test panel: what each sends, what each refuses
// before sending anything, the signing key handed over once, and the same
// tools on Tavrin OS answering "not supported" without a request.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the Tavrin Cloud tools of tav mcp against the in-process test panel, with each suite run
// once per panel edition it is instantiated for. Seed builds one fixed repository state. Each test
// then calls tools through the fixture's One, Serve, an McpProcess or the SDK runner, and checks
// the panel's recorded requests, the tool answers and the repository read back through
// MirrorState. The everyTool table feeds both the per-edition check and the SDK-client run. Order
// inside a test matters: in WhatEachWriteSends each case acts on the state the earlier cases left,
// and the closing state checks depend on all of them.
constexpr const char* kUp1 = "11111111-1111-4111-8111-111111111111";
// These ids are UUID-shaped texts, so they pass the tools' UUID check, which refuses a plain id
// such as "hook-1".
constexpr const char* kUp2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kHook = "33333333-3333-4333-8333-333333333333";
// Seed never adds this id. A call naming it reaches the panel and comes back 404 unless a test
// seeds it, as the list test does for a second webhook.
constexpr const char* kMissing = "44444444-4444-4444-8444-444444444444";
// create_webhook calls pass this both as url and as confirm, because confirm must repeat the url
// exactly.
constexpr const char* kHookURL = "https://hooks.example.com/tavrin";

// Every test begins with Seed, which both starts the panel and fills it.
class McpCloud : public McpPanelTest {
 protected:
  // alice's proxy repository "mirror" with two upstreams, one webhook and
  // carol as a reader; bob has an account and no access.
  void Seed() {
    // Start runs before any account or repository is added to p_.
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddAccount({.Username = "bob"});
    p_.AddAccount({.Username = "carol"});
    // Only alice is issued a token, so every call acts as the owner; bob and carol are just
    // accounts the access tools name.
    token_ = p_.IssueToken("alice");
    panel::Repo mirror{.Owner = "alice", .Name = "mirror", .Type = "MAVEN"};
    // carol gets a default Permission. The list test reads her canWrite as false, and granting her
    // again takes the conflict-then-PUT path.
    mirror.Users["carol"] = panel::Permission{};
    // Upstream order is kUp1 then kUp2, with kUp2 inactive; the list test reads that back as
    // active false at index 1.
    mirror.Upstreams = {{.ID = kUp1, .URL = "https://repo1.example.com/maven2"},
                        {.ID = kUp2, .URL = "https://repo2.example.com/maven2", .Active = false}};
    // The seeded key starts with whsec_, the text the list test searches the whole output for to
    // show no key is printed.
    mirror.Webhooks = {{.ID = kHook, .URL = "https://ci.example.com/hook", .SecretKey = "whsec_seededkey0123456789"}};
    p_.AddRepo(mirror);
  }

  // The route prefix of the repository mirror.
  std::string Mirror() const { return Own("mirror"); }

  // Returns a copy of the repository, because the lambda dereferences FindRepo's result and
  // returns it by value. That dereference needs alice/mirror to exist, so Seed must have run.
  panel::Repo MirrorState() {
    return p_.With([](panel::State& s) { return *s.FindRepo("alice", "mirror"); });
  }
};

// The tests that need what only Tavrin Cloud has.
class McpCloudOnly : public McpCloud {};

// Valid arguments for every tool, and the feature its failure on Tavrin OS
// names.
struct ToolCall {
  // The tool name passed to One or SdkCall.
  const char* tool;
  // Arguments valid on their own and valid in list order against the seeded state.
  json args;
  // The words that open the Tavrin OS refusal, checked as "<feature> is only available on Tavrin
  // Cloud".
  const char* feature;
};

// The cloud run executes these in order, and the order is what makes each call valid.
// update_webhook and rotate_webhook_secret act on kHook before delete_webhook removes it.
// Reordering and updating kUp1 come before remove_proxy_upstream drops kUp2.
// update_proxy_upstreams appears three times, once per action.
std::vector<ToolCall> everyTool() {
  return {
      {"list_webhooks", {{"repo", "mirror"}}, "webhooks"},
      {"list_proxy_upstreams", {{"repo", "mirror"}}, "proxy repositories"},
      {"list_repo_users", {{"repo", "mirror"}}, "repository access"},
      {"update_proxy_settings", {{"repo", "mirror"}, {"proxy_enabled", true}}, "proxy repositories"},
      {"grant_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "write"}, {"confirm", "bob"}},
       "repository access"},
      {"revoke_repo_permission",
       {{"repo", "mirror"}, {"username", "carol"}, {"confirm", "carol"}},
       "repository access"},
      {"create_webhook", {{"repo", "mirror"}, {"url", kHookURL}, {"confirm", kHookURL}}, "webhooks"},
      {"update_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"enabled", false}, {"confirm", kHook}},
       "webhooks"},
      {"rotate_webhook_secret", {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", kHook}}, "webhooks"},
      {"delete_webhook", {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", kHook}}, "webhooks"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp2, kUp1}}, {"confirm", "mirror"}},
       "proxy repositories"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://repo3.example.com/"},
        {"confirm", "https://repo3.example.com/"}},
       "proxy repositories"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "update"}, {"proxy_id", kUp1}, {"active", false}, {"confirm", kUp1}},
       "proxy repositories"},
      {"remove_proxy_upstream", {{"repo", "mirror"}, {"proxy_id", kUp2}, {"confirm", kUp2}}, "proxy repositories"},
      {"clear_proxy_cache", {{"repo", "mirror"}, {"confirm", "mirror"}}, "proxy repositories"},
  };
}

// Every tool, with valid arguments: on Tavrin Cloud it succeeds; on Tavrin
// OS it answers "not supported", naming its feature, and sends nothing.
TEST_P(McpCloud, EveryToolWorksOnCloudOnly) {
  // The same seeded state serves both editions; only the expected answer differs.
  Seed();
  std::vector<ToolCall> calls = everyTool();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Labels any failure with the tool and its exact arguments, since update_proxy_upstreams
    // appears three times.
    SCOPED_TRACE(calls[i].tool + std::string(" ") + calls[i].args.dump());
    json answer = One(calls[i].tool, calls[i].args);
    // On cloud the answer must carry a structured result, and requests must have been recorded.
    if (Cloud()) {
      structured(answer);
      EXPECT_FALSE(Sent().empty());
      continue;
    }
    // On Tavrin OS the answer must be an error and not a structured result.
    json err = errorBody(answer);
    EXPECT_EQ(err["code"], "notSupported");
    EXPECT_EQ(err["detail"], std::string(calls[i].feature) + " is only available on Tavrin Cloud");
    // No request line at all: the capability refusal happens before anything is sent.
    EXPECT_THAT(Lines(Sent()), ElementsAre());
  }
  // The owner check below only applies on Tavrin OS.
  if (Cloud()) return;
  // An owner is refused on Tavrin OS before the capability is looked at.
  auto r = Serve({call("o", "list_webhooks", {{"owner", "bob"}, {"repo", "mirror"}})});
  EXPECT_THAT(errorBody(byId(r.out)["o"])["detail"].get<std::string>(),
              HasSubstr("is a Tavrin OS host, which has no repository owners; leave the owner out"));
  // Nothing is sent for the owner refusal either.
  EXPECT_THAT(Lines(Sent()), ElementsAre());
}

// What each tool refuses before it sends anything, in the order it checks:
// argument rules, the tool's own combinations, "nothing to change", then the
// confirmation. The same on both editions: nothing reaches the panel.
TEST_P(McpCloud, RefusalsSendNothing) {
  Seed();
  // The add action confirms its url, so a confirm of "mirror" gets this message.
  const std::string repeatURL =
      "invalid argument confirm: it must repeat the url exactly (\"https://repo3.example.com/\"); "
      "nothing was sent";
  // Several entries carry two faults, so the reported one shows which check runs first. "Write"
  // with confirm "nobody" reports the permission, not the confirm. Matching is exact: "Write",
  // "write " and "Bob" all fail, while a blank username counts as empty. connection_timeout_ms 0
  // counts as a change: update_webhook then passes "nothing to change" and stops at the confirm.
  // 4294967296000 is a multiple of 1000, so it passes the whole-seconds check and reaches the
  // 32-bit range check.
  ExpectRefused({
      {"list_webhooks", {{"repo", "mirror"}, {"limit", 201}}, "limit must be between 1 and 200, got 201"},
      {"list_repo_users", {{"repo", "mirror"}, {"limit", -1}}, "limit must be between 1 and 200, got -1"},
      // The permission word first, exactly as written; then the confirmation.
      {"grant_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "Write"}, {"confirm", "nobody"}},
       "invalid argument permission: it must be read, write or manage, got \"Write\""},
      {"grant_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "write "}, {"confirm", "bob"}},
       "invalid argument permission: it must be read, write or manage, got \"write \""},
      {"grant_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "manage"}, {"confirm", "Bob"}},
       "invalid argument confirm: it must repeat the username exactly (\"bob\"); nothing was sent"},
      {"grant_repo_permission",
       {{"repo", "mirror"}, {"username", " "}, {"permission", "read"}, {"confirm", " "}},
       "invalid argument username: it is empty"},
      {"revoke_repo_permission",
       {{"repo", "mirror"}, {"username", "carol"}, {"confirm", "carol "}},
       "invalid argument confirm: it must repeat the username exactly (\"carol\"); nothing was sent"},
      {"create_webhook",
       {{"repo", "mirror"}, {"url", "https://user:pw@hooks.example.com/"}, {"confirm", "x"}},
       "invalid argument url: it holds a user name or password; credentials are not taken in a URL"},
      {"create_webhook",
       {{"repo", "mirror"}, {"url", "ftp://hooks.example.com/"}, {"confirm", "ftp://hooks.example.com/"}},
       "invalid argument url: it is not an absolute http or https URL"},
      {"create_webhook",
       {{"repo", "mirror"}, {"url", kHookURL}, {"confirm", "https://hooks.example.com/"}},
       "invalid argument confirm: it must repeat the url exactly (\"https://hooks.example.com/tavrin\"); nothing was "
       "sent"},
      // "Nothing to change" comes before the confirmation.
      {"update_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", "wrong"}},
       "nothing to change; give enabled, ssl_validation_disabled or connection_timeout_ms"},
      {"update_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"connection_timeout_ms", 0}, {"confirm", kUp1}},
       std::string("invalid argument confirm: it must repeat the webhook_id exactly (\"") + kHook +
           "\"); nothing was sent"},
      {"rotate_webhook_secret",
       {{"repo", "mirror"}, {"webhook_id", "hook-1"}, {"confirm", "hook-1"}},
       "invalid argument webhook_id: it is not a UUID"},
      {"delete_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", ""}},
       std::string("invalid argument confirm: it must repeat the webhook_id exactly (\"") + kHook +
           "\"); nothing was sent"},
      {"update_proxy_settings", {{"repo", "mirror"}}, "nothing to change; give proxy_enabled or cache_enabled"},
      // The action and its members, then what the action needs, then the
      // confirmation.
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "Add"}, {"url", "https://repo3.example.com/"}, {"confirm", "x"}},
       "invalid argument action: it must be add, update or order, got \"Add\""},
      {"update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://repo3.example.com/"},
        {"proxy_id", kUp1},
        {"confirm", "https://repo3.example.com/"}},
       "action add takes url, and neither proxy_id nor proxy_ids"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "add"}, {"proxy_ids", {kUp1}}, {"confirm", "x"}},
       "action add takes url, and neither proxy_id nor proxy_ids"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "update"},
        {"proxy_id", kUp1},
        {"url", "https://repo3.example.com/"},
        {"active", true},
        {"confirm", kUp1}},
       "action update takes proxy_id, and neither url nor proxy_ids"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", json::array()}, {"confirm", "mirror"}},
       "action order takes proxy_ids, and neither url nor proxy_id"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp1}}, {"proxy_id", kUp2}, {"confirm", "mirror"}},
       "action order takes proxy_ids, and neither url nor proxy_id"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp1, kUp2, kUp1}}, {"confirm", "mirror"}},
       std::string("invalid argument proxy_ids: ") + kUp1 + " is given twice"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp1, "../x"}}, {"confirm", "mirror"}},
       "invalid argument proxy_ids: it is not a UUID"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp1, 7}}, {"confirm", "mirror"}},
       "invalid argument proxy_ids: it must hold texts only"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "update"}, {"proxy_id", kUp1}, {"confirm", "wrong"}},
       "nothing to change; give active, ssl_validation_disabled or connection_timeout_ms"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "update"},
        {"proxy_id", kUp1},
        {"connection_timeout_ms", 1500},
        {"confirm", kUp1}},
       "invalid argument connection_timeout_ms: an upstream's timeout is whole seconds; give a multiple of 1000 "
       "(30000 is 30 seconds), got 1500"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://repo3.example.com/"},
        {"connection_timeout_ms", 4294967296000},
        {"confirm", "https://repo3.example.com/"}},
       "invalid argument connection_timeout_ms: it must be a 32-bit integer, got 4294967296000"},
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "add"}, {"url", "https://repo3.example.com/"}, {"confirm", "mirror"}},
       repeatURL},
      // Order confirms the repository, not the ids.
      {"update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "order"}, {"proxy_ids", {kUp2, kUp1}}, {"confirm", kUp2}},
       "invalid argument confirm: it must repeat the repo exactly (\"mirror\"); nothing was sent"},
      {"remove_proxy_upstream",
       {{"repo", "mirror"}, {"proxy_id", kUp1}, {"confirm", kUp2}},
       std::string("invalid argument confirm: it must repeat the proxy_id exactly (\"") + kUp1 +
           "\"); nothing was sent"},
      {"clear_proxy_cache",
       {{"repo", "mirror"}, {"confirm", "Mirror"}},
       "invalid argument confirm: it must repeat the repo exactly (\"mirror\"); nothing was sent"},
  });
  // Across every refusal above, no request at all reached the panel.
  EXPECT_THAT(Lines(Sent()), ElementsAre());
}

// The requests each write tool sends, bodies included: a member left out,
// false and 0 are three different things.
TEST_P(McpCloudOnly, WhatEachWriteSends) {
  // Only cloud runs this, since every case expects requests to be sent.
  Seed();
  // m is the mirror route prefix that every expected request path starts with.
  const std::string m = Mirror();
  // One tool call with the exact request lines it must send and, optionally, its exact structured
  // answer.
  struct Case {
    const char* name;
    const char* tool;
    json args;
    // Each line is the method, the path and then the JSON body. The body's keys are in
    // alphabetical order, as the expected texts show.
    std::vector<std::string> sent;
    json result;  // null: only that it succeeded
  };
  // Routes for the seeded upstream and webhook, reused by the update, remove and delete cases.
  const std::string up1 = m + "/proxies/" + kUp1;
  const std::string hook = m + "/webhooks/" + kHook;
  // These run in order on the same repository. order puts kUp2 first; three adds give five
  // upstreams; remove drops kUp2 and leaves four. Bob is granted and later revoked, carol is
  // raised to manage, and the webhook is updated and finally deleted. The checks after the loop
  // read the state all of these leave.
  const std::vector<Case> cases = {
      {"order ignores the switches",
       "update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "order"},
        {"active", true},
        {"connection_timeout_ms", 1},
        {"confirm", "mirror"},
        {"proxy_ids", {kUp2, kUp1}}},
       {"PUT " + m + "/proxies/priorities [\"" + std::string(kUp2) + "\",\"" + kUp1 + "\"]"},
       {{"repo", "mirror"}, {"action", "order"}}},
      {"proxy switch only",
       "update_proxy_settings",
       {{"repo", "mirror"}, {"proxy_enabled", false}},
       {"PATCH " + m + "/proxy {\"proxyEnabled\":false}"},
       {{"repo", "mirror"}, {"changed", "proxy settings"}}},
      {"cache switch only",
       "update_proxy_settings",
       {{"repo", "mirror"}, {"cache_enabled", true}},
       {"PATCH " + m + "/cache {\"cacheEnabled\":true}"},
       nullptr},
      {"both switches, proxy first",
       "update_proxy_settings",
       {{"repo", "mirror"}, {"cache_enabled", false}, {"proxy_enabled", true}},
       {"PATCH " + m + "/proxy {\"proxyEnabled\":true}", "PATCH " + m + "/cache {\"cacheEnabled\":false}"},
       nullptr},
      {"add with the url alone",
       "update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://a.example.com/"},
        {"confirm", "https://a.example.com/"}},
       {"POST " + m + "/proxies {\"url\":\"https://a.example.com/\"}"},
       nullptr},
      {"add: false and 0 are left out, active false is sent",
       "update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://b.example.com/"},
        {"active", false},
        {"ssl_validation_disabled", false},
        {"connection_timeout_ms", 0},
        {"confirm", "https://b.example.com/"}},
       {"POST " + m + "/proxies {\"active\":false,\"url\":\"https://b.example.com/\"}"},
       nullptr},
      {"add with every member, the timeout in seconds",
       "update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "add"},
        {"url", "https://c.example.com/"},
        {"active", true},
        {"ssl_validation_disabled", true},
        {"connection_timeout_ms", 45000},
        {"confirm", "https://c.example.com/"}},
       {"POST " + m +
        "/proxies {\"active\":true,\"connectionTimeout\":45,\"sslValidationDisabled\":true,\"url\":\"https://"
        "c.example.com/\"}"},
       nullptr},
      {"update with active false only",
       "update_proxy_upstreams",
       {{"repo", "mirror"}, {"action", "update"}, {"proxy_id", kUp1}, {"active", false}, {"confirm", kUp1}},
       {"PATCH " + up1 + " {\"active\":false}"},
       nullptr},
      {"update: false is sent, the timeout in seconds",
       "update_proxy_upstreams",
       {{"repo", "mirror"},
        {"action", "update"},
        {"proxy_id", kUp1},
        {"ssl_validation_disabled", false},
        {"connection_timeout_ms", 120000},
        {"confirm", kUp1}},
       {"PATCH " + up1 + " {\"connectionTimeout\":120,\"sslValidationDisabled\":false}"},
       nullptr},
      {"remove",
       "remove_proxy_upstream",
       {{"repo", "mirror"}, {"proxy_id", kUp2}, {"confirm", kUp2}},
       {"DELETE " + m + "/proxies/" + kUp2},
       {{"repo", "mirror"}, {"proxyId", kUp2}, {"removed", true}}},
      {"clear the cache",
       "clear_proxy_cache",
       {{"repo", "mirror"}, {"confirm", "mirror"}},
       {"DELETE " + m + "/cache"},
       {{"repo", "mirror"}, {"changed", "cache clear started"}}},
      {"webhook off only",
       "update_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"enabled", false}, {"confirm", kHook}},
       {"PATCH " + hook + " {\"enabled\":false}"},
       nullptr},
      {"webhook with every member",
       "update_webhook",
       {{"repo", "mirror"},
        {"webhook_id", kHook},
        {"enabled", true},
        {"ssl_validation_disabled", true},
        {"connection_timeout_ms", 2500},
        {"confirm", kHook}},
       {"PATCH " + hook + " {\"connectionTimeout\":2500,\"enabled\":true,\"sslValidationDisabled\":true}"},
       nullptr},
      {"grant to a new user",
       "grant_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "write"}, {"confirm", "bob"}},
       {"POST " + m + "/users/permissions/bob {\"canManage\":false,\"canRead\":true,\"canWrite\":true}"},
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "write"}}},
      {"grant to a user with access: a conflict, then the change",
       "grant_repo_permission",
       {{"repo", "mirror"}, {"username", "carol"}, {"permission", "manage"}, {"confirm", "carol"}},
       {"POST " + m + "/users/permissions/carol {\"canManage\":true,\"canRead\":true,\"canWrite\":true}",
        "PUT " + m + "/users/permissions/carol {\"canManage\":true,\"canRead\":true,\"canWrite\":true}"},
       {{"repo", "mirror"}, {"username", "carol"}, {"permission", "manage"}}},
      {"revoke",
       "revoke_repo_permission",
       {{"repo", "mirror"}, {"username", "bob"}, {"confirm", "bob"}},
       {"DELETE " + m + "/users/permissions/bob"},
       {{"repo", "mirror"}, {"username", "bob"}, {"permission", "none"}}},
      {"delete a webhook",
       "delete_webhook",
       {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", kHook}},
       {"DELETE " + hook},
       {{"repo", "mirror"}, {"webhookId", kHook}, {"deleted", true}}},
  };
  // Each case runs one call and compares exactly the requests that follow it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // structured takes the answer's structured result; every case here expects success.
    json got = structured(One(c.tool, c.args));
    // The comparison includes the bodies. Leaving a member out, sending false and sending 0 give
    // different lines: add omits a false ssl_validation_disabled and a 0 timeout but sends active
    // false. An upstream's timeout in milliseconds goes out in seconds (45000 becomes 45). A
    // webhook's timeout stays in milliseconds (2500 stays 2500).
    EXPECT_EQ(SentWithBodies(), c.sent);
    // A null result means only success is checked, not the answer's content.
    if (!c.result.is_null()) {
      EXPECT_EQ(got, c.result);
    }
  }

  // One read of the repository after all cases.
  panel::Repo state = MirrorState();
  // clear_proxy_cache ran once, so the panel counted one clear.
  EXPECT_EQ(state.CacheClears, 1);
  EXPECT_EQ(state.Users.at("carol").CanManage, true);
  // bob was granted write and then revoked, so he holds no entry.
  EXPECT_EQ(state.Users.count("bob"), 0u);
  // The only webhook was deleted by the last case.
  EXPECT_TRUE(state.Webhooks.empty());
  // Trace: the seeded [kUp1, kUp2] is reordered to [kUp2, kUp1]; adding a, b and c gives five;
  // removing kUp2 gives [kUp1, a, b, c].
  ASSERT_EQ(state.Upstreams.size(), 4u);
  EXPECT_EQ(state.Upstreams[0].ID, kUp1) << "kUp2 was ordered first, then removed";
  // kUp1 keeps the 120 seconds from the update case; index 3 is the upstream added with 45000 ms.
  EXPECT_EQ(state.Upstreams[0].ConnectionTimeout, 120);
  EXPECT_EQ(state.Upstreams[3].ConnectionTimeout, 45);
}

// A failure of the panel is the tool's error; the switch that was already
// changed stays changed, and a failed change of access is not retried as an
// update unless the panel said the user has access already.
TEST_P(McpCloudOnly, PanelFailuresAreToolErrors) {
  Seed();
  // Only the cache PATCH fails. The proxy PATCH is sent first, so it has already succeeded when
  // the tool reports the error.
  p_.Inject(panel::Fault::Status(400, "cacheLocked").On("PATCH", "/api/repos/{owner}/{repo}/cache"));
  auto r = Serve(
      {call("s", "update_proxy_settings", {{"repo", "mirror"}, {"proxy_enabled", true}, {"cache_enabled", true}})});
  // The tool error carries the panel's HTTP status.
  EXPECT_EQ(errorBody(byId(r.out)["s"])["status"], 400);
  // The proxy switch made before the failure stays on; the cache switch keeps its seeded value.
  EXPECT_TRUE(MirrorState().ProxyEnabled);
  EXPECT_FALSE(MirrorState().CacheEnabled);

  // Requests are cleared so the count below covers only the grant.
  p_.ClearRequests();
  // dave has no account, so the grant's POST comes back 404.
  r = Serve({call("g", "grant_repo_permission",
                  {{"repo", "mirror"}, {"username", "dave"}, {"permission", "read"}, {"confirm", "dave"}})});
  EXPECT_EQ(errorBody(byId(r.out)["g"])["status"], 404);
  // Only one request: a PUT retry follows only a conflict, as in the carol case of
  // WhatEachWriteSends.
  EXPECT_EQ(Sent().size(), 1u) << "a 404 is not a conflict";

  p_.ClearRequests();
  // Both calls go in one batch, and each error is read back by its own id.
  r = Serve({call("u", "update_webhook",
                  {{"repo", "mirror"}, {"webhook_id", kMissing}, {"enabled", true}, {"confirm", kMissing}}),
             call("l", "list_webhooks", {{"repo", "nothere"}})});
  auto got = byId(r.out);
  EXPECT_EQ(errorBody(got["u"])["status"], 404);
  // An unknown repository is the panel's 404, passed through as the tool error.
  EXPECT_EQ(errorBody(got["l"])["status"], 404);
}

TEST_P(McpCloudOnly, ListsAreCutAtTheLimitWithoutTheirSecrets) {
  Seed();
  // A second webhook with a whsec_ key and a password on the first upstream give the list tools
  // something to withhold.
  p_.With([](panel::State& s) {
    s.FindRepo("alice", "mirror")
        ->Webhooks.push_back({.ID = kMissing, .URL = "https://b.example.com/", .SecretKey = "whsec_second0123456789"});
    s.FindRepo("alice", "mirror")->Upstreams[0].Password = "upstream-password";
  });
  // Three list calls in one batch; webhooks are cut to 1 and users to 2, while upstreams use the
  // tool's default limit.
  auto r = Serve({call("hooks", "list_webhooks", {{"repo", "mirror"}, {"limit", 1}}),
                  call("ups", "list_proxy_upstreams", {{"repo", "mirror"}}),
                  call("users", "list_repo_users", {{"repo", "mirror"}, {"limit", 2}})});
  // The process must exit cleanly before its output is searched.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The search covers the whole output, so neither webhook's key may appear anywhere, not only in
  // the items.
  EXPECT_EQ(r.out.find("whsec_"), std::string::npos);
  // The upstream password is withheld; only a hasPassword flag says that one is set.
  EXPECT_EQ(r.out.find("upstream-password"), std::string::npos);
  auto got = byId(r.out);
  json hooks = structured(got["hooks"]);
  // With two webhooks and limit 1, one item is returned and truncated is true.
  EXPECT_EQ(hooks["count"], 1);
  EXPECT_EQ(hooks["truncated"], true);
  EXPECT_EQ(hooks["items"][0]["id"], kHook);
  EXPECT_EQ(hooks["items"][0]["connectionTimeout"], 5000);
  json ups = structured(got["ups"]);
  EXPECT_EQ(ups["count"], 2);
  EXPECT_EQ(ups["truncated"], false);
  EXPECT_EQ(ups["items"][0]["id"], kUp1);
  // kUp1 is first as seeded, and it reports that a password exists without showing it.
  EXPECT_EQ(ups["items"][0]["hasPassword"], true);
  EXPECT_EQ(ups["items"][1]["active"], false);
  json users = structured(got["users"]);
  // Limit 2 with exactly two users (the owner alice and carol) is not truncated.
  EXPECT_EQ(users["count"], 2);
  EXPECT_EQ(users["truncated"], false);
  // The owner is listed first.
  EXPECT_EQ(users["items"][0]["owner"], true);
  EXPECT_EQ(users["items"][1]["username"], "carol");
  EXPECT_EQ(users["items"][1]["canWrite"], false);
  // Sorted so the check does not depend on the order the three requests arrive in.
  std::vector<std::string> sent = Lines(Sent());
  std::sort(sent.begin(), sent.end());
  // Each list asks for one item more than its limit, which is how it knows to set truncated. Limit
  // 1 asks size=2 and limit 2 asks size=3. The upstream list asks size=51, so its default limit
  // works out to 50.
  EXPECT_THAT(sent,
              ElementsAre("GET " + Mirror() + "/proxies?page=0&size=51", "GET " + Mirror() + "/users?page=0&size=3",
                          "GET " + Mirror() + "/webhooks?page=0&size=2"));
}

// A created or rotated signing key reaches the agent once, intact, in the
// tool's own result; every later error text that quotes it shows
// "[REDACTED]".
TEST_P(McpCloudOnly, ASigningKeyIsShownOnceAndRedactedAfter) {
  Seed();
  // The panel quotes the webhook's current key when a change is refused.
  p_.AddRoute({panel::Editions::kCloud, "PATCH", "/api/repos/{owner}/{repo}/webhooks/{id}", panel::Access::kSigned, "",
               [](panel::Exchange& x) {
                 for (const auto& w : x.Data().FindRepo("alice", "mirror")->Webhooks) {
                   if (w.ID == x.Param("id"))
                     throw panel::Refuse(400, "staleKey", "the key " + w.SecretKey + " is stale");
                 }
                 // Reached only when no webhook matches the id in the path.
                 throw panel::Refuse(404, "webhookNotFound", "no such webhook");
               }});
  // One long-lived process handles every call, so keys it received earlier are still known when
  // later error texts are redacted.
  McpProcess s(Argv({"mcp"}), Env());
  s.Handshake();
  json created =
      structured(s.Call("create", "create_webhook", {{"repo", "mirror"}, {"url", kHookURL}, {"confirm", kHookURL}}));
  // The key is taken from the top-level result.
  std::string key = created["secretKey"];
  ASSERT_FALSE(key.empty());
  std::string id = created["webhook"]["id"];
  EXPECT_EQ(created["repo"], "mirror");
  EXPECT_EQ(created["webhook"]["url"], kHookURL);
  // The key appears only at the top level, not inside the webhook object.
  EXPECT_FALSE(created["webhook"].contains("secretKey"));
  // Reads the panel's stored key for the new id under With. It is false if the id is absent.
  bool stored = p_.With([&](panel::State& st) {
    for (const auto& w : st.FindRepo("alice", "mirror")->Webhooks) {
      if (w.ID == id) return w.SecretKey == key;
    }
    return false;
  });
  EXPECT_TRUE(stored) << "the key the panel made, intact";

  // The refused update quotes the just-created key, and the tool shows it as [REDACTED].
  json refused = errorBody(
      s.Call("after", "update_webhook", {{"repo", "mirror"}, {"webhook_id", id}, {"enabled", false}, {"confirm", id}}));
  EXPECT_THAT(refused["detail"].get<std::string>(), HasSubstr("the key [REDACTED] is stale"));

  json rotated =
      structured(s.Call("rotate", "rotate_webhook_secret", {{"repo", "mirror"}, {"webhook_id", id}, {"confirm", id}}));
  // The rotated key must differ from the created one and not be empty.
  std::string next = rotated["secretKey"];
  EXPECT_NE(next, key);
  EXPECT_FALSE(next.empty());
  // The route now quotes the rotated key, which is redacted as well.
  json again = errorBody(
      s.Call("again", "update_webhook", {{"repo", "mirror"}, {"webhook_id", id}, {"enabled", true}, {"confirm", id}}));
  EXPECT_THAT(again["detail"].get<std::string>(), HasSubstr("the key [REDACTED] is stale"));

  // Each key left the process in its own result only.
  const std::string& all = s.Transcript();
  // Collects the id of every newline-terminated line that contains text. A final line without a
  // newline is not scanned.
  auto lineOf = [&](const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      if (line.find(text) != std::string::npos) found.push_back(json::parse(line)["id"]);
    }
    return found;
  };
  // Each key appears only in the answer to the call that produced it.
  EXPECT_THAT(lineOf(key), ElementsAre("create"));
  EXPECT_THAT(lineOf(next), ElementsAre("rotate"));
}

// An answer without a key: the webhook exists, the agent is told to rotate
// it, and nothing joins the created secrets.
TEST_P(McpCloudOnly, AnAnswerWithoutAKeyIsAnError) {
  Seed();
  // The panel's rotate reply loses its secretKey member, while the rotation itself still happens
  // on the panel.
  p_.Inject(panel::Fault::Transform([](const panel::Request&, httptest::Reply& reply) {
              json body = json::parse(reply.Body);
              body.erase("secretKey");
              reply.Body = body.dump();
            }).On("POST", "/api/repos/{owner}/{repo}/webhooks/{id}/actions/rotate"));
  auto r = Serve({call("r", "rotate_webhook_secret", {{"repo", "mirror"}, {"webhook_id", kHook}, {"confirm", kHook}})});
  // The error names the webhook, says it was saved, and points to the command that rotates it
  // again.
  EXPECT_EQ(errorBody(byId(r.out)["r"])["detail"],
            std::string("the webhook ") + kHook +
                " was saved, but the server's answer held no signing key; rotate it with tav webhook rotate");
}

// How the tools present themselves in tools/list to a manage token.
TEST_P(McpCloud, ListedWithTheirHints) {
  Seed();
  // A raw JSON-RPC tools/list line, answered under id "l".
  auto r = Serve({R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);
  std::map<std::string, json> listed;
  // Indexed by name so each table row can look up its tool.
  for (const json& t : got["l"]["result"]["tools"]) listed[t["name"]] = t;
  // destructive is nullopt where the annotation must be absent altogether.
  struct Hints {
    const char* tool;
    bool readOnly;
    std::optional<bool> destructive;
    bool idempotent;
  };
  // The read-only tools carry no destructiveHint. update_proxy_settings is the one write tool
  // marked not destructive, and it takes no confirm, matching its refusals above.
  const std::vector<Hints> table = {
      {"list_webhooks", true, std::nullopt, false},   {"list_proxy_upstreams", true, std::nullopt, false},
      {"list_repo_users", true, std::nullopt, false}, {"update_proxy_settings", false, false, true},
      {"grant_repo_permission", false, true, true},   {"revoke_repo_permission", false, true, true},
      {"create_webhook", false, true, false},         {"update_webhook", false, true, true},
      {"rotate_webhook_secret", false, true, false},  {"delete_webhook", false, true, false},
      {"update_proxy_upstreams", false, true, false}, {"remove_proxy_upstream", false, true, false},
      {"clear_proxy_cache", false, true, true},
  };
  for (const Hints& h : table) {
    SCOPED_TRACE(h.tool);
    ASSERT_EQ(listed.count(h.tool), 1u);
    const json& t = listed[h.tool];
    EXPECT_THAT(t["description"].get<std::string>(), ::testing::StartsWith("Tavrin Cloud only. "));
    const json& a = t["annotations"];
    EXPECT_EQ(a["readOnlyHint"], h.readOnly);
    // destructiveHint is present exactly when the row gives a value.
    EXPECT_EQ(a.contains("destructiveHint"), h.destructive.has_value());
    if (h.destructive) {
      EXPECT_EQ(a["destructiveHint"], *h.destructive);
    }
    EXPECT_EQ(a["idempotentHint"], h.idempotent);
    EXPECT_EQ(a["openWorldHint"], false);
    bool confirms = t["inputSchema"]["properties"].contains("confirm");
    // A confirm property exists exactly when destructiveHint is true, and then it is required too.
    EXPECT_EQ(confirms, h.destructive.value_or(false));
    if (confirms) {
      EXPECT_THAT(t["inputSchema"]["required"], ::testing::Contains("confirm"));
    }
    // Every tool requires repo.
    EXPECT_THAT(t["inputSchema"]["required"], ::testing::Contains("repo"));
  }
  // proxy_ids declares its items as strings, the rule the refusal for a number inside proxy_ids
  // enforces.
  EXPECT_EQ(listed["update_proxy_upstreams"]["inputSchema"]["properties"]["proxy_ids"]["items"],
            json({{"type", "string"}}));
}

// The MCP SDK client: every tool of this area listed for a manage token and
// called once, each success validated against its output schema.
TEST_P(McpCloud, TheSDKClientUsesEveryCloudTool) {
  // Skips the test with the reason when the SDK client is not available.
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  Seed();
  json calls = json::array();
  // The same calls as everyTool, in the same order, so the cloud run stays valid call by call.
  for (const ToolCall& c : everyTool()) calls.push_back(SdkCall(c.tool, c.args));
  json report = RunSdk(calls);
  // Checks that every called tool appeared in the client's tools/list.
  ExpectListed(report, calls);
  // One report entry per call, in order.
  ASSERT_EQ(report["calls"].size(), calls.size());
  for (const json& c : report["calls"]) {
    if (Cloud()) {
      // On cloud each call succeeds, and its result passes the client's output-schema validation.
      EXPECT_EQ(c["isError"], false) << c.dump();
      EXPECT_EQ(c["validated"], true) << c.dump();
    } else {
      EXPECT_EQ(c["isError"], true) << c.dump();
      // On Tavrin OS the client sees an error carrying the refusal text.
      EXPECT_THAT(c.value("text", ""), HasSubstr("is only available on Tavrin Cloud")) << c.dump();
    }
  }
}

// McpCloud runs for each edition in kEditions, while McpCloudOnly runs only for cloud, so its
// tests never meet the OS refusal.
INSTANTIATE_TEST_SUITE_P(Editions, McpCloud, kEditions, EditionName);
INSTANTIATE_TEST_SUITE_P(Cloud, McpCloudOnly, ::testing::Values(panel::Edition::kCloud), EditionName);

}  // namespace
}  // namespace tav::e2e
