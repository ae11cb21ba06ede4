// The scan, deploy-token and account tools of tav mcp against the test
// panel: what each tool sends (and, for a refusal, that it sends nothing),
// the wait of trigger_scan with its progress and its cancellation, and the
// secrets the token tools hand out once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kScanA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kScanB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kTokenID = "0d0d0d0d-0000-4000-8000-000000000001";

// n times U+00E9, two bytes each.
std::string Wide(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// A request with the client's progress token in its _meta.
std::string callWithProgress(const std::string& id, const std::string& tool, const json& args,
                             const std::string& token) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}, {"_meta", {{"progressToken", token}}}}}}
      .dump();
}

class McpScan : public McpPanelTest {
 protected:
  void Seed(std::vector<std::string> scopes = panel::kAllScopes) {
    Start();
    p_.AddAccount({.Username = "alice"});
    token_ = p_.IssueToken("alice", std::move(scopes), "agent");
    p_.AddRepo({.Owner = "alice", .Name = "web", .Type = "NPM"});
    panel::Repo libs{.Owner = "alice", .Name = "libs", .Type = "MAVEN"};
    libs.DeployTokens = {{.ID = kTokenID, .Name = "seeded", .Username = "deploy-ci", .Value = "tvd_seeded_secret_1"}};
    p_.AddRepo(libs);
    p_.With([&](panel::State& s) {
      // Two scans of @acme/left-pad 1.0.0, the newer one completed with findings.
      panel::Scan older{.ID = kScanA,
                        .Owner = "alice",
                        .Repo = "web",
                        .Scope = "acme",
                        .Artifact = "left-pad",
                        .Version = "1.0.0",
                        .Script = {"COMPLETED"}};
      panel::Scan newer = older;
      newer.ID = kScanB;
      newer.Findings = {
          {{"cveId", "CVE-2026-1"},
           {"severity", "HIGH"},
           {"packageName", "left-pad"},
           {"packageVersion", "1.0.0"},
           {"cvssScore", 7.5}},
          {{"cveId", "CVE-2026-2"}, {"severity", "LOW"}, {"packageName", "left-pad"}, {"packageVersion", "1.0.0"}}};
      s.Scans = {older, newer};
    });
  }

  // The journal lines equal to line.
  long Exactly(const std::string& line) const {
    auto sent = Lines(Sent());
    return std::count(sent.begin(), sent.end(), line);
  }

  // The journal lines that start with prefix.
  long Count(const std::string& prefix) const {
    auto sent = Lines(Sent());
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }

  std::string ScanRoute(const std::string& scope, const std::string& artifact, const std::string& version) const {
    return Own("web") + (scope.empty() ? "" : "/scopes/" + scope) + "/artifacts/" + artifact + "/versions/" + version;
  }

  // A stored login session of alice in place of the access token.
  void SignInSession() {
    panel::Session s = p_.SignIn("alice");
    json record = {{"v", 1},
                   {"kind", "session"},
                   {"token", s.Token},
                   {"refreshToken", s.RefreshToken},
                   {"expiresAt", "2099-01-01T00:00:00Z"},
                   {"apiOrigin", p_.BaseURL()}};
    home_.Write("cfg/credentials.json", json{{p_.HostPort(), record.dump()}}.dump());
    extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Join("no-bus");
    extra_env_["XDG_RUNTIME_DIR"] = home_.Join("run");
    // A session names no owner; on Tavrin Cloud the profile's is alice.
    if (Cloud()) extra_env_["TAVRIN_OWNER"] = "alice";
    token_.clear();
  }

  std::unique_ptr<McpProcess> Spawn() {
    auto s = std::make_unique<McpProcess>(Argv({"mcp"}), Env());
    s->Send(kInit);
    EXPECT_TRUE(s->Await("init").contains("result"));
    s->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return s;
  }
};

// The read tools of a version's scans and the checks they make first.
TEST_P(McpScan, ScanReadTools) {
  Seed();
  json version = {{"repo", "web"}, {"artifact", "left-pad"}, {"version", "1.0.0"}};
  auto with = [&](json extra) {
    json a = version;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  auto r = Serve({
      call("overview", "get_scan_overview", with({{"scope", "@acme"}})),
      call("scans", "list_scans", with({{"scope", "acme"}, {"limit", 1}})),
      call("latest", "list_scan_findings", with({{"scope", "acme"}, {"sort", "severity,desc"}})),
      call("older", "list_scan_findings", with({{"scope", "acme"}, {"scan_id", kScanA}})),
      call("never", "list_scan_findings", version),
      call("bare", "list_scan_findings", with({{"scope", "acme"}, {"sort", "severity"}})),
      call("caps", "list_scan_findings", with({{"scope", "acme"}, {"sort", "Severity,desc"}})),
      call("up", "list_scan_findings", with({{"scope", "acme"}, {"sort", "severity,up"}})),
      call("limit", "list_scans", with({{"limit", 201}})),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);

  json overview = structured(got["overview"]);
  EXPECT_EQ(overview["scanId"], kScanB);
  EXPECT_EQ(overview["status"], "COMPLETED");
  EXPECT_EQ(overview["highCount"], 1);
  EXPECT_EQ(overview["totalCount"], 2);

  json scans = structured(got["scans"]);
  EXPECT_EQ(scans["count"], 1);
  EXPECT_EQ(scans["truncated"], true);
  EXPECT_EQ(scans["items"][0]["id"], kScanB) << "newest first";

  json latest = structured(got["latest"]);
  EXPECT_EQ(latest["scanId"], kScanB);
  ASSERT_EQ(latest["count"], 2);
  for (const json& f : latest["items"]) {
    if (f["cveId"] == "CVE-2026-1") {
      EXPECT_EQ(f["cvssScore"], 7.5) << f.dump();
    }
    if (f["cveId"] == "CVE-2026-2") {
      EXPECT_FALSE(f.contains("cvssScore")) << f.dump();
    }
  }
  json older = structured(got["older"]);
  EXPECT_EQ(older["scanId"], kScanA);
  EXPECT_EQ(older["count"], 0);
  EXPECT_EQ(older["items"], json::array());

  EXPECT_EQ(errorBody(got["never"])["detail"], "left-pad 1.0.0 has not been scanned yet, so it has no findings");
  EXPECT_EQ(errorBody(got["bare"])["detail"], "paging: sort \"severity\" must look like property,asc or property,desc");
  const std::string sortRefusal =
      "invalid argument sort: use property,asc or property,desc with a property of id, cveId, severity, packageName, "
      "packageVersion, fixedVersion, description, referenceUrl, fixStatus, cvssScore, cvssVector";
  EXPECT_EQ(errorBody(got["caps"])["detail"], sortRefusal);
  EXPECT_EQ(errorBody(got["up"])["detail"], sortRefusal);
  EXPECT_EQ(errorBody(got["limit"])["detail"], "limit must be between 1 and 200, got 201");

  // Scopes with and without "@" name the same route; the list asks pages of
  // limit+1; the sort goes out as given; a version never scanned gets no
  // findings request, and the refused sorts and limit send nothing.
  const std::string scoped = ScanRoute("acme", "left-pad", "1.0.0");
  // overview, latest, and the sort without a direction, which only the
  // paging refuses, after the overview and before the findings.
  EXPECT_EQ(Count("GET " + scoped + "/scan-overview"), 3) << ::testing::PrintToString(Lines(Sent()));
  EXPECT_EQ(Count("GET " + scoped + "/scans?page=0&size=2"), 1);
  EXPECT_EQ(Count("GET " + ScanRoute("", "left-pad", "1.0.0") + "/scan-overview"), 1);
  std::vector<std::string> sorts;
  for (const auto& req : Sent()) {
    if (req.Path == Own("web") + "/scans/" + kScanB + "/findings") sorts.push_back(req.QueryValue("sort"));
  }
  EXPECT_EQ(sorts, std::vector<std::string>{"severity,desc"});
  EXPECT_EQ(Count("GET " + Own("web") + "/scans/" + kScanA + "/findings"), 1);
  EXPECT_EQ(Count("GET " + Own("web") + "/scans"), 2) << "no findings request for the refusals";
  EXPECT_EQ(Count("GET " + ScanRoute("", "left-pad", "1.0.0") + "/scans"), 0);
}

// trigger_scan: the wait argument is checked first; a started scan, an
// attached one, a wait that ends COMPLETED or FAILED, and one that runs out.
TEST_P(McpScan, TriggerScanStartsAttachesAndWaits) {
  Seed();
  p_.With([&](panel::State& s) {
    s.ScanScript = {"COMPLETED"};
    s.ScanFindings = {
        {{"cveId", "CVE-2026-9"}, {"severity", "CRITICAL"}, {"packageName", "x"}, {"packageVersion", "1"}}};
    panel::Scan failing{.ID = "0a1b2c3d-0000-4000-8000-0000000000f1",
                        .Owner = "alice",
                        .Repo = "web",
                        .Artifact = "broken",
                        .Version = "2.0.0",
                        .Script = {"RUNNING", "FAILED"},
                        .ErrorMessage = "the archive is corrupt"};
    panel::Scan stuck{.ID = "0a1b2c3d-0000-4000-8000-0000000000f2",
                      .Owner = "alice",
                      .Repo = "web",
                      .Artifact = "stuck",
                      .Version = "3.0.0",
                      .Script = {"RUNNING"}};
    s.Scans.push_back(failing);
    s.Scans.push_back(stuck);
  });
  json base = {{"repo", "web"}, {"artifact", "fresh"}, {"version", "1.0.0"}};
  auto r = Serve({
      call("over", "trigger_scan", {{"repo", "web"}, {"artifact", "a"}, {"version", "1"}, {"wait_seconds", 301}}),
      call("under", "trigger_scan", {{"repo", "web"}, {"artifact", "a"}, {"version", "1"}, {"wait_seconds", -1}}),
      call("start", "trigger_scan", base),
      call("done", "trigger_scan",
           {{"repo", "web"}, {"artifact", "other"}, {"version", "1.0.0"}, {"wait_seconds", 300}}),
      call("failed", "trigger_scan",
           {{"repo", "web"}, {"artifact", "broken"}, {"version", "2.0.0"}, {"wait_seconds", 30}}),
      call("stuck", "trigger_scan",
           {{"repo", "web"}, {"artifact", "stuck"}, {"version", "3.0.0"}, {"wait_seconds", 1}}),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);
  EXPECT_EQ(errorBody(got["over"])["detail"], "invalid argument wait_seconds: it must be between 0 and 300, got 301");
  EXPECT_EQ(errorBody(got["under"])["detail"], "invalid argument wait_seconds: it must be between 0 and 300, got -1");
  EXPECT_EQ(Count("POST " + ScanRoute("", "a", "1")), 0);

  json start = structured(got["start"]);
  EXPECT_EQ(start["attached"], false);
  EXPECT_FALSE(start.contains("status"));
  EXPECT_FALSE(start.contains("waitTimedOut"));
  EXPECT_EQ(start["scanId"].get<std::string>().size(), 36u);

  json done = structured(got["done"]);
  EXPECT_EQ(done["attached"], false);
  EXPECT_EQ(done["status"], "COMPLETED");
  EXPECT_EQ(done["highestSeverity"], "CRITICAL");
  EXPECT_FALSE(done.contains("waitTimedOut"));

  // Already running: attached, and the wait reads it until it fails.
  json failed = structured(got["failed"]);
  EXPECT_EQ(failed["scanId"], "0a1b2c3d-0000-4000-8000-0000000000f1");
  EXPECT_EQ(failed["attached"], true);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(failed["errorMessage"], "the archive is corrupt");

  json stuck = structured(got["stuck"]);
  EXPECT_EQ(stuck["attached"], true);
  EXPECT_EQ(stuck["status"], "RUNNING");
  EXPECT_EQ(stuck["waitTimedOut"], true);

  EXPECT_EQ(Count("POST " + ScanRoute("", "fresh", "1.0.0") + "/scan"), 1);
  EXPECT_EQ(Count("GET " + Own("web") + "/scans/" + start["scanId"].get<std::string>()), 0) << "no wait, no read";
}

// A client that gave up: notifications/cancelled for the request id ends the
// wait at once, the call gets no answer, the scan is not read again, and the
// server answers the next request and ends with its input.
TEST_P(McpScan, ACancelledWaitStopsPolling) {
  Seed();
  p_.With([&](panel::State& s) { s.ScanScript = {"RUNNING"}; });
  auto served = Spawn();
  served->Send(callWithProgress(
      "t", "trigger_scan", {{"repo", "web"}, {"artifact", "slow"}, {"version", "1.0.0"}, {"wait_seconds", 300}}, "p1"));
  // The first check is followed by a progress report for the client's token.
  json progress = served->Await("notifications/progress");
  ASSERT_FALSE(progress.is_null());
  EXPECT_EQ(progress["params"]["progressToken"], "p1");
  EXPECT_EQ(progress["params"]["progress"], 1);
  EXPECT_THAT(progress["params"]["message"].get<std::string>(), HasSubstr(": RUNNING"));
  std::string scanGet;
  for (const auto& line : Lines(Sent())) {
    if (line.rfind("GET " + Own("web") + "/scans/", 0) == 0) scanGet = line;
  }
  ASSERT_FALSE(scanGet.empty()) << ::testing::PrintToString(Lines(Sent()));

  served->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"t","reason":"timeout"}})");
  served->Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  std::vector<json> passed;
  json pong = served->Await("p", &passed);
  EXPECT_TRUE(pong.contains("result"));
  // The end of input waits for calls in flight: the cancelled wait is over.
  served->CloseInput();
  for (json m = served->Next(); !m.is_null(); m = served->Next()) passed.push_back(m);
  EXPECT_EQ(served->Wait(), 0);
  for (const json& m : passed) EXPECT_NE(m.value("id", json()), "t") << "a cancelled call is not answered";
  auto sent = Lines(Sent());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), scanGet), 1) << ::testing::PrintToString(sent);
}

// Deploy tokens: every refusal of create, rotate and revoke comes before any
// request, in the order name, expiry, confirmation.
TEST_P(McpScan, DeployTokenRefusalsSendNothing) {
  Seed();
  const std::string eightyOne = Wide(81);
  ExpectRefused({
      {"create_deploy_token",
       {{"repo", "libs"}, {"name", "  "}, {"confirm", "  "}},
       "invalid argument name: it must be 1 to 80 characters"},
      {"create_deploy_token",
       {{"repo", "libs"}, {"name", eightyOne}, {"confirm", eightyOne}},
       "invalid argument name: it must be 1 to 80 characters"},
      {"create_deploy_token",
       {{"repo", "libs"}, {"name", "ci"}, {"expires_in_days", 366}, {"confirm", "nope"}},
       "invalid argument expires_in_days: it must be between 1 and 365, got 366"},
      {"create_deploy_token",
       {{"repo", "libs"}, {"name", "ci"}, {"expires_in_days", -1}, {"confirm", "ci"}},
       "invalid argument expires_in_days: it must be between 1 and 365, got -1"},
      {"create_deploy_token",
       {{"repo", "libs"}, {"name", "ci"}, {"confirm", "CI"}},
       "invalid argument confirm: it must repeat the name exactly (\"ci\"); nothing was sent"},
      {"rotate_deploy_token",
       {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", std::string(kTokenID) + " "}},
       std::string("invalid argument confirm: it must repeat the token_id exactly (\"") + kTokenID +
           "\"); nothing was sent"},
      {"revoke_deploy_token",
       {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", "0d0d"}},
       std::string("invalid argument confirm: it must repeat the token_id exactly (\"") + kTokenID +
           "\"); nothing was sent"},
      {"revoke_deploy_token",
       {{"repo", "libs"}, {"token_id", "not-a-uuid"}, {"confirm", "not-a-uuid"}},
       "invalid argument token_id: it is not a UUID"},
      {"list_deploy_tokens", {{"repo", "libs"}, {"limit", -1}}, "limit must be between 1 and 200, got -1"},
  });
  EXPECT_EQ(Count("POST"), 0) << ::testing::PrintToString(Lines(Sent()));
  EXPECT_EQ(Count("DELETE"), 0);
  EXPECT_EQ(Count("GET " + Own("libs")), 0);
}

// What create sends: the trimmed name, the user name only when given, the
// expiry only when asked for, 365 days of 24 hours ahead.
TEST_P(McpScan, CreateDeployTokenBodies) {
  Seed();
  auto r = Serve({
      call("plain", "create_deploy_token", {{"repo", "libs"}, {"name", " ci "}, {"confirm", "ci"}}),
      call("full", "create_deploy_token",
           {{"repo", "libs"},
            {"name", "release"},
            {"username", "bot"},
            {"read_only", true},
            {"expires_in_days", 365},
            {"confirm", "release"}}),
      call("wide", "create_deploy_token", {{"repo", "libs"}, {"name", Wide(80)}, {"confirm", Wide(80)}}),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);
  json plain = structured(got["plain"]);
  EXPECT_EQ(plain["name"], "ci");
  EXPECT_EQ(plain["repo"], "libs");
  EXPECT_EQ(plain["readOnly"], false);
  EXPECT_EQ(plain["id"].get<std::string>().size(), 36u);
  json full = structured(got["full"]);
  EXPECT_EQ(full["username"], "bot");
  EXPECT_EQ(full["readOnly"], true);

  // The calls run at once: bodies and tokens are found by name.
  std::map<std::string, json> bodies;
  for (const auto& req : Sent()) {
    if (req.Method == "POST" && req.Path == Own("libs") + "/deploy-tokens")
      bodies[req.JSON().value("name", "")] = req.JSON();
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies["ci"], json({{"name", "ci"}, {"readOnly", false}}));
  json release = bodies["release"];
  EXPECT_EQ(release["username"], "bot");
  EXPECT_EQ(release["readOnly"], true);
  auto expiry = base::ParseRFC3339(release.value("expirationDate", ""));
  ASSERT_TRUE(expiry.ok()) << release.dump();
  auto ahead = expiry->Sub(base::Time::Now());
  EXPECT_GT(ahead, std::chrono::hours(24 * 365) - std::chrono::minutes(5));
  EXPECT_LE(ahead, std::chrono::hours(24 * 365));

  // The secrets the panel keeps are the ones handed out; no list row holds one.
  p_.With([&](panel::State& s) {
    const panel::Repo* libs = s.FindRepo("alice", "libs");
    ASSERT_NE(libs, nullptr);
    std::map<std::string, std::string> kept;
    for (const auto& t : libs->DeployTokens) kept[t.Name] = t.Value;
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(plain["token"], kept["ci"]);
    EXPECT_EQ(full["token"], kept["release"]);
  });
  EXPECT_EQ(structured(got["wide"])["name"], Wide(80));
  auto listed = Serve({call("list", "list_deploy_tokens", {{"repo", "libs"}})});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  json list = structured(byId(listed.out)["list"]);
  EXPECT_EQ(list["count"], 4);
  for (const json& row : list["items"]) {
    EXPECT_FALSE(row.contains("token")) << row.dump();
    EXPECT_EQ(row.dump().find("tvd_"), std::string::npos) << row.dump();
  }
}

// A created and a rotated secret reach the agent intact once, in the tool's
// own result; every later result or error that quotes one shows [REDACTED].
TEST_P(McpScan, CreatedSecretsAreShownOnceThenRedacted) {
  Seed();
  auto served = Spawn();
  served->Send(call("c", "create_deploy_token", {{"repo", "libs"}, {"name", "ci2"}, {"confirm", "ci2"}}));
  json created = served->Await("c");
  ASSERT_FALSE(created.is_null());
  std::string secret = structured(created)["token"];
  served->Send(call("r", "rotate_deploy_token", {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", kTokenID}}));
  json rotated = served->Await("r");
  ASSERT_FALSE(rotated.is_null());
  json rot = structured(rotated);
  std::string fresh = rot["token"];
  EXPECT_EQ(rot["tokenId"], kTokenID) << "the rotated token keeps its id";
  p_.With([&](panel::State& s) {
    const panel::Repo* libs = s.FindRepo("alice", "libs");
    ASSERT_NE(libs, nullptr);
    EXPECT_EQ(libs->DeployTokens[0].Value, fresh);
    EXPECT_EQ(libs->DeployTokens[1].Value, secret);
  });
  EXPECT_NE(created.dump().find(secret), std::string::npos);

  // The panel quotes both secrets in an error; a refusal of ours quotes one.
  p_.Inject(panel::Fault::Status(404, "repoNotFound", "no repository " + secret + " or " + fresh)
                .On("GET", Cloud() ? "/api/repos/{owner}/{repo}/deploy-tokens" : "/api/repos/{repo}/deploy-tokens"));
  p_.With([&](panel::State& s) { s.FindRepo("alice", "web")->Description = "keys " + secret + " " + fresh; });
  served->Send(call("l", "list_deploy_tokens", {{"repo", "libs"}}));
  json listed = served->Await("l");
  served->Send(call("g", "get_repo", {{"repo", "web"}}));
  json shown = served->Await("g");
  served->Send(call("n", "create_deploy_token", {{"repo", "libs"}, {"name", fresh}, {"confirm", "x"}}));
  json refused = served->Await("n");
  // A scan status that quotes the secret reaches the client in the
  // progress of a wait as well as in the result.
  p_.With([&](panel::State& s) { s.ScanScript = {"RUNNING " + fresh}; });
  served->Send(callWithProgress(
      "s", "trigger_scan", {{"repo", "web"}, {"artifact", "echo"}, {"version", "1.0.0"}, {"wait_seconds", 1}}, "ps"));
  std::vector<json> progress;
  json scanned = served->Await("s", &progress);
  served->CloseInput();
  EXPECT_EQ(structured(scanned)["status"], "RUNNING [REDACTED]");
  ASSERT_FALSE(progress.empty()) << served->Transcript();
  for (const json& m : progress) {
    EXPECT_EQ(m["method"], "notifications/progress");
    EXPECT_THAT(m["params"]["message"].get<std::string>(), HasSubstr(": RUNNING [REDACTED]"));
    EXPECT_EQ(m.dump().find(fresh), std::string::npos) << m.dump();
  }
  EXPECT_EQ(scanned.dump().find(fresh), std::string::npos) << scanned.dump();
  EXPECT_EQ(served->Wait(), 0);
  EXPECT_EQ(errorBody(listed)["detail"].get<std::string>().find("tvd_"), std::string::npos) << listed.dump();
  EXPECT_THAT(errorBody(listed)["detail"].get<std::string>(), HasSubstr("no repository [REDACTED] or [REDACTED]"));
  EXPECT_EQ(structured(shown)["description"], "keys [REDACTED] [REDACTED]") << "a later result too";
  EXPECT_EQ(errorBody(refused)["detail"],
            "invalid argument confirm: it must repeat the name exactly (\"[REDACTED]\"); nothing was sent");
}

TEST_P(McpScan, RevokeDeployToken) {
  Seed();
  auto first =
      Serve({call("gone", "revoke_deploy_token", {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", kTokenID}})});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(structured(byId(first.out)["gone"]), json({{"repo", "libs"}, {"tokenId", kTokenID}, {"revoked", true}}));
  auto again =
      Serve({call("again", "revoke_deploy_token", {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", kTokenID}})});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(errorBody(byId(again.out)["again"])["status"], 404);
  EXPECT_EQ(Count("DELETE " + Own("libs") + "/deploy-tokens/" + kTokenID), 2);
}

// get_usage needs a login session: an access token is refused without a
// request (the panel would count it towards a ban); a session reads the rows.
TEST_P(McpScan, UsageNeedsALoginSession) {
  Seed();
  p_.With([&](panel::State& s) {
    s.Usage["alice"] = json::array({{{"month", "2026-11"}, {"storageBytes", 1024}, {"egressBytes", 2048.5}}});
  });
  auto pat = Serve({call("u", "get_usage")});
  ASSERT_EQ(pat.exit_code, 0) << pat.err;
  json refused = errorBody(byId(pat.out)["u"]);
  EXPECT_EQ(refused["code"], "notSupported");
  EXPECT_EQ(refused["detail"],
            "get_usage needs a login session, and this server signs with an access token, which the server refuses "
            "there (each refusal counts towards its sign-in ban), so nothing was sent; read it in the Tavrin web "
            "panel instead");
  EXPECT_EQ(Count("GET /api/usage"), 0);

  SignInSession();
  auto session = Serve({call("u", "get_usage")});
  ASSERT_EQ(session.exit_code, 0) << session.err;
  json usage = structured(byId(session.out)["u"]);
  EXPECT_EQ(usage["usage"], json::array({{{"month", "2026-11"}, {"storageBytes", 1024}, {"egressBytes", 2048.5}}}))
      << usage.dump();
  EXPECT_EQ(Count("GET /api/usage"), 1);
}

// get_client_setup previews `tav <format> setup` without writing: the format
// in any spelling, the refusals before any request, the repository check,
// and the placeholder of a client that cannot read the environment.
TEST_P(McpScan, ClientSetupPreview) {
  Seed();
  auto r = Serve({
      call("mvn", "get_client_setup", {{"format", "MVN"}, {"repo", "libs"}}),
      call("npm", "get_client_setup", {{"format", "npm"}, {"repo", "web"}, {"scope", "project"}}),
      call("pypi", "get_client_setup", {{"format", "pypi"}, {"repo", "libs"}}),
      call("cobol", "get_client_setup", {{"format", "cobol"}, {"repo", "libs"}}),
      call("slash", "get_client_setup", {{"format", "npm"}, {"repo", "alice/web"}}),
      call("scope", "get_client_setup", {{"format", "npm"}, {"repo", "web"}, {"scope", "system"}}),
      call("missing", "get_client_setup", {{"format", "npm"}, {"repo", "nope"}}),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(token_), std::string::npos);
  auto got = byId(r.out);

  json mvn = structured(got["mvn"]);
  EXPECT_EQ(mvn["format"], "maven");
  EXPECT_EQ(mvn["scope"], "user");
  EXPECT_EQ(mvn["tokenEnv"], "TAVRIN_TOKEN");
  EXPECT_FALSE(mvn.contains("tokenPlaceholder"));
  ASSERT_EQ(mvn["files"].size(), 1u);
  EXPECT_EQ(mvn["files"][0]["path"], home_.Join(".m2/settings.xml"));
  EXPECT_THAT(mvn["files"][0]["content"].get<std::string>(), HasSubstr("${env.TAVRIN_TOKEN}"));
  EXPECT_THAT(mvn["files"][0]["content"].get<std::string>(), HasSubstr("alice"));

  json npm = structured(got["npm"]);
  EXPECT_EQ(npm["scope"], "project");
  ASSERT_EQ(npm["files"].size(), 1u);
  EXPECT_EQ(npm["files"][0]["path"], std::filesystem::current_path().string() + "/.npmrc");
  EXPECT_THAT(npm["files"][0]["content"].get<std::string>(), HasSubstr("${TAVRIN_TOKEN}"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / ".npmrc")) << "nothing is written";

  json pypi = structured(got["pypi"]);
  EXPECT_EQ(pypi["tokenPlaceholder"], "<TAVRIN_TOKEN>");
  EXPECT_THAT(pypi["files"][0]["content"].get<std::string>(), HasSubstr("<TAVRIN_TOKEN>"));
  ASSERT_FALSE(pypi["manual"].empty());
  EXPECT_EQ(pypi["manual"].back(),
            "The pypi client cannot read the token from the environment, so this setup puts the token itself into "
            "its configuration; this preview shows <TAVRIN_TOKEN> (or <redacted>, where it is encoded) in its place. "
            "Run `tav pypi setup --repo libs --embed-token` to write it; anyone who can read that file can use the "
            "token.");

  EXPECT_THAT(
      errorBody(got["cobol"])["detail"].get<std::string>(),
      HasSubstr("invalid argument format: \"cobol\" has no client setup; use one of cargo, docker, go, helm, maven"));
  EXPECT_EQ(errorBody(got["slash"])["detail"],
            "invalid argument repo: give the repository name only; on Tavrin Cloud pass the owner as owner");
  EXPECT_EQ(errorBody(got["scope"])["detail"], "unknown --scope \"system\"; use user or project");
  json missing = errorBody(got["missing"]);
  EXPECT_EQ(missing["status"], 404);
  EXPECT_THAT(missing["detail"].get<std::string>(), HasSubstr("the repository \"nope\" was not found on " +
                                                              p_.HostPort() + ", or this credential cannot see it: "));

  // One repository read per preview that got that far; none for the refusals.
  EXPECT_EQ(Exactly("GET " + Own("libs")), 2) << ::testing::PrintToString(Lines(Sent()));
  EXPECT_EQ(Exactly("GET " + Own("web")), 1);
  EXPECT_EQ(Exactly("GET " + Own("nope")), 1);
  EXPECT_EQ(Count("GET " + Own("alice")), 0);
  EXPECT_EQ(home_.Read(".m2/settings.xml"), "");
}

// get_client_setup reads the other spellings of a format ("golang", "mvn")
// in any case, but only as a whole word: one with blanks around it is
// refused before any request.
TEST_P(McpScan, ClientSetupTakesTheOtherSpellings) {
  Seed();
  auto r = Serve({
      call("golang", "get_client_setup", {{"format", "GoLang"}, {"repo", "libs"}}),
      call("mvn", "get_client_setup", {{"format", "mvn"}, {"repo", "libs"}}),
      call("padded", "get_client_setup", {{"format", " mvn"}, {"repo", "libs"}}),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);
  EXPECT_EQ(structured(got["golang"])["format"], "go");
  EXPECT_EQ(structured(got["mvn"])["format"], "maven");
  EXPECT_THAT(errorBody(got["padded"])["detail"].get<std::string>(),
              HasSubstr("invalid argument format: \" mvn\" has no client setup; use one of cargo, docker, go"));
  EXPECT_EQ(Exactly("GET " + Own("libs")), 2) << ::testing::PrintToString(Lines(Sent()));
}

// What a token may do decides which of these tools are listed.
TEST_P(McpScan, TheGateListsTheToolsByScope) {
  Seed();
  struct Case {
    std::vector<std::string> scopes;
    bool trigger;
    bool tokens;
  };
  for (const Case& c : std::vector<Case>{
           {{"repo:read"}, false, false}, {{"repo:read", "repo:write"}, true, false}, {{"repo:manage"}, true, true}}) {
    token_ = p_.IssueToken("alice", c.scopes, "scoped");
    p_.ClearRequests();
    // One request after the other: a call that arrives while the list's
    // check of the credential runs would see the tools as they were.
    std::map<std::string, json> got;
    {
      McpProcess s(Argv({"mcp"}), Env());
      s.Handshake();
      got["l"] = s.Ask(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})", "l");
      got["t"] = s.Call("t", "trigger_scan", {{"repo", "web"}, {"artifact", "x"}, {"version", "1"}});
    }
    std::set<std::string> names;
    for (const json& t : got["l"]["result"]["tools"]) names.insert(t["name"]);
    for (const char* read : {"get_scan_overview", "list_scans", "list_scan_findings", "list_deploy_tokens", "get_usage",
                             "get_client_setup"}) {
      EXPECT_EQ(names.count(read), 1u) << read;
    }
    EXPECT_EQ(names.count("trigger_scan"), c.trigger ? 1u : 0u) << ::testing::PrintToString(c.scopes);
    for (const char* d : {"create_deploy_token", "rotate_deploy_token", "revoke_deploy_token"}) {
      EXPECT_EQ(names.count(d), c.tokens ? 1u : 0u) << d;
    }
    if (!c.trigger) {
      EXPECT_EQ(got["t"]["error"]["code"], -32602) << got["t"].dump();
      EXPECT_EQ(Count("POST"), 0);
    } else {
      EXPECT_EQ(structured(got["t"])["scanId"].get<std::string>().size(), 36u);
    }
  }
}

// The SDK client: every tool of these areas called on each edition, each
// result checked against its output schema.
TEST_P(McpScan, TheSDKClientUsesEveryTool) {
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  Seed();
  p_.With([&](panel::State& s) { s.ScanScript = {"COMPLETED"}; });
  SignInSession();
  json version = {{"repo", "web"}, {"scope", "acme"}, {"artifact", "left-pad"}, {"version", "1.0.0"}};
  json calls = {
      {{"name", "get_scan_overview"}, {"arguments", version}},
      {{"name", "list_scans"}, {"arguments", version}},
      {{"name", "list_scan_findings"}, {"arguments", version}},
      {{"name", "trigger_scan"},
       {"arguments", {{"repo", "web"}, {"artifact", "new"}, {"version", "1.0.0"}, {"wait_seconds", 10}}}},
      {{"name", "list_deploy_tokens"}, {"arguments", {{"repo", "libs"}}}},
      {{"name", "get_usage"}, {"arguments", json::object()}},
      {{"name", "get_client_setup"}, {"arguments", {{"format", "pypi"}, {"repo", "libs"}}}},
      {{"name", "create_deploy_token"}, {"arguments", {{"repo", "libs"}, {"name", "sdk"}, {"confirm", "sdk"}}}},
      {{"name", "rotate_deploy_token"},
       {"arguments", {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", kTokenID}}}},
      {{"name", "revoke_deploy_token"},
       {"arguments", {{"repo", "libs"}, {"token_id", kTokenID}, {"confirm", kTokenID}}}},
  };
  json report = RunSdk(calls);
  ExpectListed(report, calls);
  ExpectEveryCallValidated(report, calls);
}

// The SDK client's own time-out: it sends notifications/cancelled for the
// numeric id of a trigger_scan that waits, after the progress it asked for;
// the server takes both and answers the next call.
TEST_P(McpScan, TheSDKClientGivesUpOnAWait) {
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  Seed();
  p_.With([&](panel::State& s) { s.ScanScript = {"RUNNING"}; });
  json calls = {
      {{"name", "trigger_scan"},
       {"arguments", {{"repo", "web"}, {"artifact", "slow"}, {"version", "1.0.0"}, {"wait_seconds", 300}}},
       {"timeoutMs", 1000},
       {"progress", true}},
      {{"name", "get_scan_overview"}, {"arguments", {{"repo", "web"}, {"artifact", "slow"}, {"version", "1.0.0"}}}},
  };
  json report = RunSdk(calls);
  ASSERT_EQ(report["calls"].size(), 2u) << report.dump();
  json gaveUp = report["calls"][0];
  EXPECT_EQ(gaveUp["isError"], true);
  EXPECT_THAT(gaveUp.value("error", ""), HasSubstr("timed out")) << gaveUp.dump();
  EXPECT_GE(gaveUp["progress"].get<int>(), 1) << gaveUp.dump();
  EXPECT_EQ(report["calls"][1]["isError"], false) << report.dump();
  EXPECT_EQ(report["calls"][1]["validated"], true);
}

INSTANTIATE_TEST_SUITE_P(Editions, McpScan, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
