// The repository, package and access-token tools of tav mcp as an agent
// meets them: the built tav on pipes against the test panel, the panel's
// journal telling what was sent, and the MCP SDK client validating results.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kRotateID = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr const char* kRevokeID = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";

class McpRepo : public McpPanelTest {
 protected:
  // alice with a token of every scope, a Maven, an npm and a Docker
  // repository with a few packages, and two tokens of her own to rotate and
  // revoke.
  void Seed(std::vector<std::string> scopes = panel::kAllScopes, std::optional<bool> highImpact = std::nullopt) {
    Start();
    p_.AddAccount({.Username = "alice"});
    token_ = p_.AddToken({.Username = "alice", .Name = "agent", .Scopes = scopes, .HighImpact = highImpact});
    panel::Repo libs{.Owner = "alice", .Name = "libs", .Type = "MAVEN"};
    libs.Packages["mvn/artifacts/com.acme/app/versions"] = json::array({{{"version", "1.0"}}});
    libs.Packages["mvn/artifacts/com.acme/lib/versions"] = json::array({{{"version", "2.0"}}});
    libs.Packages["mvn/artifacts/com.acme/lib/versions/2.0"] = {{"version", "2.0"}};
    p_.AddRepo(libs);
    panel::Repo web{.Owner = "alice", .Name = "web", .Type = "NPM"};
    web.Packages["npm/packages/left-pad/versions"] = json::array({{{"version", "1.0.0"}}});
    web.Packages["npm/packages/left-pad/versions/1.0.0"] = {{"version", "1.0.0"}};
    p_.AddRepo(web);
    panel::Repo img{.Owner = "alice", .Name = "img", .Type = "DOCKER"};
    img.Packages["docker/images/app/tags/1.0/manifests"] = json::array();
    p_.AddRepo(img);
    p_.AddRepo({.Owner = "alice", .Name = "old", .Type = "PYPI"});
    p_.AddToken({.ID = kRotateID, .Username = "alice", .Name = "ci"});
    p_.AddToken({.ID = kRevokeID, .Username = "alice", .Name = "laptop"});
  }

  // The route of a package family below alice's repository.
  std::string Pkg(const std::string& family, const std::string& repo) const {
    return "/api/" + family + "/" + (Cloud() ? "alice/" : "") + repo;
  }
};

// Each write sends exactly the members it names (absent, false and empty
// told apart) and answers what the tool promises.
TEST_P(McpRepo, WritesSendExactlyTheNamedMembers) {
  Seed();
  struct Case {
    std::string what;
    std::string tool;
    json args;
    std::vector<std::string> sent;  // every request, "METHOD path" (reads of the answer included)
    json body;                      // the body of the write; null for none
    json result;                    // members the result must hold
  };
  const std::string libs = Own("libs");
  const std::vector<Case> cases = {
      {"private by default, format trimmed and in any case",
       "create_repo",
       {{"name", "fresh"}, {"format", " Npm "}},
       {"POST /api/repos", "GET " + Own("fresh"), "GET " + Own("fresh") + "/settings"},
       {{"name", "fresh"}, {"privateRepo", true}, {"type", "NPM"}},
       {{"name", "fresh"}, {"type", "NPM"}, {"privateRepo", true}}},
      {"public with a description",
       "create_repo",
       {{"name", "open"}, {"format", "mvn"}, {"description", "shared"}, {"public", true}},
       {"POST /api/repos", "GET " + Own("open"), "GET " + Own("open") + "/settings"},
       {{"name", "open"}, {"description", "shared"}, {"privateRepo", false}, {"type", "MAVEN"}},
       {{"name", "open"}, {"description", "shared"}, {"privateRepo", false}}},
      {"an empty description is sent, and clears",
       "update_repo",
       {{"repo", "libs"}, {"description", ""}},
       {"PATCH " + libs, "GET " + libs, "GET " + libs + "/settings"},
       {{"description", ""}},
       {{"name", "libs"}, {"description", ""}}},
      {"only snapshots, false",
       "update_repo_settings",
       {{"repo", "libs"}, {"snapshots", false}},
       {"PUT " + libs + "/settings"},
       {{"snapshots", false}},
       {{"repo", "libs"}, {"changed", "settings"}}},
      {"releases and the scan",
       "update_repo_settings",
       {{"repo", "libs"}, {"releases", true}, {"security_scan", false}},
       {"PUT " + libs + "/settings"},
       {{"releases", true}, {"securityScanEnabled", false}},
       {{"changed", "settings"}}},
      {"overrides allowed",
       "set_repo_allow_override",
       {{"repo", "libs"}, {"allow_override", true}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"allowOverride", true}},
       {{"repo", "libs"}, {"changed", "allowOverride=true"}}},
      {"overrides refused",
       "set_repo_allow_override",
       {{"repo", "libs"}, {"allow_override", false}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"allowOverride", false}},
       {{"changed", "allowOverride=false"}}},
      {"private",
       "update_repo_visibility",
       {{"repo", "libs"}, {"visibility", "private"}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"privateRepo", true}},
       {{"repo", "libs"}, {"changed", "private"}}},
      {"public",
       "update_repo_visibility",
       {{"repo", "libs"}, {"visibility", "public"}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"privateRepo", false}},
       {{"changed", "public"}}},
      {"verification off only",
       "set_repo_pgp_settings",
       {{"repo", "libs"}, {"verify_all", false}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"pgpVerifyAllSignaturesEnabled", false}},
       {{"repo", "libs"}, {"changed", "signature checks"}}},
      {"both checks",
       "set_repo_pgp_settings",
       {{"repo", "libs"}, {"verify_all", true}, {"key_server_lookup", false}, {"confirm", "libs"}},
       {"PUT " + libs + "/settings"},
       {{"pgpVerifyAllSignaturesEnabled", true}, {"pgpKeyServerLookupEnabled", false}},
       {{"changed", "signature checks"}}},
      {"an artifact of a Maven group",
       "delete_package",
       {{"repo", "libs"}, {"coordinates", "com.acme:app"}, {"format", "maven"}, {"confirm", "com.acme:app"}},
       {"DELETE " + Pkg("mvn/artifacts", "libs") + "/com.acme/app"},
       nullptr,
       {{"repo", "libs"}, {"coordinates", "com.acme:app"}, {"deleted", true}}},
      {"one npm version, the format read from the repository",
       "delete_package_version",
       {{"repo", "web"}, {"coordinates", "left-pad@1.0.0"}, {"confirm", "left-pad@1.0.0"}},
       {"GET " + Own("web"), "GET " + Own("web") + "/settings",
        "DELETE " + Pkg("npm/packages", "web") + "/left-pad/versions/1.0.0"},
       nullptr,
       {{"repo", "web"}, {"coordinates", "left-pad@1.0.0"}, {"deleted", true}}},
      {"one Docker tag",
       "delete_package_version",
       {{"repo", "img"}, {"coordinates", "app:1.0"}, {"format", "docker"}, {"confirm", "app:1.0"}},
       {"DELETE " + Pkg("docker/images", "img") + "/app/tags/1.0"},
       nullptr,
       {{"coordinates", "app:1.0"}, {"deleted", true}}},
      {"a group through the Maven route without reading the repository",
       "delete_maven_group",
       {{"repo", "libs"}, {"group", "com.acme"}, {"confirm", "com.acme"}},
       {"DELETE " + Pkg("mvn/artifacts", "libs") + "/com.acme"},
       nullptr,
       {{"repo", "libs"}, {"group", "com.acme"}, {"deleted", true}}},
      {"a rename sends the name only",
       "rename_repo",
       {{"repo", "web"}, {"new_name", "site"}, {"confirm", "web"}},
       {"PATCH " + Own("web"), "GET " + Own("site"), "GET " + Own("site") + "/settings"},
       {{"name", "site"}},
       {{"name", "site"}, {"type", "NPM"}}},
      {"a repository",
       "delete_repo",
       {{"repo", "old"}, {"confirm", "old"}},
       {"DELETE " + Own("old")},
       nullptr,
       {{"repo", "old"}, {"deleted", true}}},
  };
  for (const auto& c : cases) {
    json answer = One(c.tool, c.args);
    ASSERT_FALSE(answer["result"].value("isError", false)) << c.what << ": " << answer.dump();
    json got = answer["result"]["structuredContent"];
    for (const auto& [k, v] : c.result.items()) EXPECT_EQ(got[k], v) << c.what << ": " << k << " in " << got.dump();
    auto sent = Sent();
    EXPECT_THAT(PathLines(sent), ElementsAreArray(c.sent)) << c.what;
    if (!c.body.is_null()) {
      ASSERT_FALSE(sent.empty()) << c.what;
      EXPECT_EQ(sent[0].JSON(), c.body) << c.what;
    }
  }
  // The panel holds what the tools changed.
  p_.With([&](panel::State& s) {
    const panel::Repo* libs_repo = s.FindRepo("alice", "libs");
    ASSERT_NE(libs_repo, nullptr);
    EXPECT_FALSE(libs_repo->Snapshots);
    EXPECT_FALSE(libs_repo->Private);
    EXPECT_TRUE(libs_repo->PgpVerifyAll);
    EXPECT_FALSE(libs_repo->PgpKeyServerLookup);
    EXPECT_EQ(libs_repo->Packages.size(), 0u) << "the artifact and then the group are gone";
    EXPECT_EQ(s.FindRepo("alice", "old"), nullptr);
    EXPECT_NE(s.FindRepo("alice", "site"), nullptr);
  });
}

// The checks of each tool in their order: every refusal is a usage error
// that names the argument, and none of them sends anything.
TEST_P(McpRepo, RefusalsComeInOrderAndSendNothing) {
  Seed();
  const std::string cyrillic80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xd0\x96";  // U+0416
    return s;
  }();
  ExpectRefused({
      {"create_repo", {{"name", ""}, {"format", "cobol"}}, "invalid argument name: it is empty"},
      {"create_repo",
       {{"name", "x"}, {"format", "cobol"}},
       "unknown repository format \"cobol\"; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby"},
      {"update_repo_settings", {{"repo", "libs"}}, "nothing to change; give releases, snapshots or security_scan"},
      {"set_repo_allow_override",
       {{"repo", "libs"}, {"allow_override", true}, {"confirm", "Libs"}},
       "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"set_repo_allow_override",
       {{"repo", "libs"}, {"allow_override", true}, {"confirm", "libs "}},
       "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"update_repo_visibility",
       {{"repo", "libs"}, {"visibility", "Public"}, {"confirm", "wrong"}},
       "invalid argument visibility: it must be public or private, got \"Public\""},
      {"update_repo_visibility",
       {{"repo", "libs"}, {"visibility", "public"}, {"confirm", "wrong"}},
       "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"rename_repo",
       {{"repo", "web"}, {"new_name", "web"}, {"confirm", "web"}},
       "invalid argument new_name: give a name other than the current one"},
      {"rename_repo",
       {{"repo", "web"}, {"new_name", ""}, {"confirm", "web"}},
       "invalid argument new_name: give a name other than the current one"},
      {"rename_repo",
       {{"repo", "web"}, {"new_name", "site"}, {"confirm", "WEB"}},
       "invalid argument confirm: it must repeat the repo exactly (\"web\"); nothing was sent"},
      {"delete_repo", {{"repo", "  "}, {"confirm", "  "}}, "invalid argument repo: it is empty"},
      {"delete_repo",
       {{"repo", "old"}, {"confirm", ""}},
       "invalid argument confirm: it must repeat the repo exactly (\"old\"); nothing was sent"},
      {"delete_package",
       {{"repo", "libs"}, {"coordinates", "com.acme:app"}, {"format", "maven"}, {"confirm", "com.acme"}},
       "invalid argument confirm: it must repeat the coordinates exactly (\"com.acme:app\"); nothing was sent"},
      {"delete_package",
       {{"repo", "libs"}, {"coordinates", "com.acme:app:1.0"}, {"format", "maven"}, {"confirm", "com.acme:app:1.0"}},
       "invalid argument coordinates: \"com.acme:app:1.0\" names a version; delete_package_version deletes one "
       "version"},
      {"delete_package",
       {{"repo", "libs"}, {"coordinates", "com.acme"}, {"format", "maven"}, {"confirm", "com.acme"}},
       "invalid argument coordinates: \"com.acme\" names no package (a Maven group is delete_maven_group)"},
      {"delete_package",
       {{"repo", "web"}, {"coordinates", "@acme"}, {"format", "npm"}, {"confirm", "@acme"}},
       "invalid argument coordinates: \"@acme\" names no package (a Maven group is delete_maven_group)"},
      {"delete_package",
       {{"repo", "img"}, {"coordinates", "app@sha256:abcd"}, {"format", "docker"}, {"confirm", "app@sha256:abcd"}},
       "~names a version"},
      {"delete_package",
       {{"repo", "libs"}, {"coordinates", "a::b"}, {"format", "maven"}, {"confirm", "a::b"}},
       "~has an empty part"},
      {"delete_package_version",
       {{"repo", "img"}, {"coordinates", "app"}, {"format", "docker"}, {"confirm", "app"}},
       "invalid argument coordinates: \"app\" names no single version (or Docker tag); this tool deletes one "
       "version only"},
      {"delete_package_version",
       {{"repo", "img"}, {"coordinates", "app@sha256:abcd"}, {"format", "docker"}, {"confirm", "app@sha256:abcd"}},
       "~\"app@sha256:abcd\" names no single version"},
      {"delete_package_version",
       {{"repo", "img"}, {"coordinates", "app:1.0"}, {"format", "docker"}, {"confirm", "app:1.0 "}},
       "~must repeat the coordinates exactly"},
      {"delete_maven_group",
       {{"repo", "libs"}, {"group", "com.acme:app"}, {"confirm", "com.acme:app"}},
       "invalid argument group: \"com.acme:app\" is not a group alone; delete_package deletes an artifact"},
      {"delete_maven_group",
       {{"repo", "libs"}, {"group", "com.acme"}, {"confirm", "com.acme:"}},
       "invalid argument confirm: it must repeat the group exactly (\"com.acme\"); nothing was sent"},
      {"set_repo_pgp_settings",
       {{"repo", "libs"}, {"confirm", "wrong"}},
       "nothing to change; give verify_all or key_server_lookup"},
      {"set_repo_pgp_settings",
       {{"repo", "libs"}, {"key_server_lookup", true}, {"confirm", "wrong"}},
       "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"list_access_tokens", {{"limit", 201}}, "limit must be between 1 and 200, got 201"},
      {"create_access_token",
       {{"name", cyrillic80 + "\xd0\x96"}, {"scopes", {"repo:read"}}, {"confirm", cyrillic80 + "\xd0\x96"}},
       "invalid argument name: it must be 1 to 80 characters"},
      {"create_access_token",
       {{"name", "   "}, {"scopes", json::array()}, {"confirm", "   "}},
       "invalid argument name: it must be 1 to 80 characters"},
      {"create_access_token",
       {{"name", "ci"}, {"scopes", json::array()}, {"confirm", "x"}},
       "invalid argument scopes: give at least one of repo:read, repo:write, repo:manage"},
      {"create_access_token",
       {{"name", "ci"}, {"scopes", {"repo:read", "Repo:Read"}}, {"confirm", "x"}},
       "invalid argument scopes: \"Repo:Read\" is not one of repo:read, repo:write, repo:manage"},
      {"create_access_token",
       {{"name", "ci"}, {"scopes", {"repo:read", 7}}, {"confirm", "x"}},
       "invalid argument scopes: \"7\" is not one of repo:read, repo:write, repo:manage"},
      {"create_access_token",
       {{"name", "ci"}, {"scopes", {"repo:read"}}, {"expires_in_days", 366}, {"confirm", "x"}},
       "invalid argument expires_in_days: it must be between 1 and 365, got 366"},
      {"create_access_token",
       {{"name", "ci"}, {"scopes", {"repo:read"}}, {"expires_in_days", -1}, {"confirm", "x"}},
       "invalid argument expires_in_days: it must be between 1 and 365, got -1"},
      {"create_access_token",
       {{"name", " ci "}, {"scopes", {"repo:read"}}, {"confirm", "CI"}},
       "invalid argument confirm: it must repeat the name exactly (\"ci\"); nothing was sent"},
      {"rotate_access_token",
       {{"token_id", kRotateID}, {"confirm", "0F0E0D0C-0B0A-4909-8807-060504030201"}},
       std::string("invalid argument confirm: it must repeat the token_id exactly (\"") + kRotateID +
           "\"); nothing was sent"},
      {"revoke_access_token",
       {{"token_id", kRevokeID}, {"confirm", "1A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D"}},
       std::string("invalid argument confirm: it must repeat the token_id exactly (\"") + kRevokeID +
           "\"); nothing was sent"},
      {"revoke_access_token", {{"token_id", "seed-1"}, {"confirm", "seed-1"}}, "~it is not a UUID"},
  });
  EXPECT_THAT(Lines(Sent()), IsEmpty());
}

// A package deletion without format reads the repository first; a version
// named to delete_package is refused after that read and deletes nothing.
TEST_P(McpRepo, DeletePackageReadsTheFormatThenRefusesAVersion) {
  Seed();
  json answer =
      One("delete_package", {{"repo", "libs"}, {"coordinates", "com.acme:app:1.0"}, {"confirm", "com.acme:app:1.0"}});
  EXPECT_THAT(errorBody(answer)["detail"].get<std::string>(), HasSubstr("names a version"));
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET " + Own("libs"), "GET " + Own("libs") + "/settings"));
  json missing = One("delete_repo", {{"repo", "nope"}, {"confirm", "nope"}});
  EXPECT_EQ(errorBody(missing)["status"], 404);
}

// owner addresses another account's repository on Tavrin Cloud; a Tavrin
// OS host has no owners and refuses it before sending anything.
TEST_P(McpRepo, OwnerAddressesAnotherAccountOnCloudOnly) {
  Seed();
  p_.AddAccount({.Username = "bob"});
  panel::Repo shared{.Owner = "bob", .Name = "shared", .Type = "MAVEN"};
  shared.Users["alice"] = {.CanRead = true, .CanWrite = true, .CanManage = true};
  p_.AddRepo(shared);
  json answer = One("set_repo_allow_override",
                    {{"owner", "bob"}, {"repo", "shared"}, {"allow_override", true}, {"confirm", "shared"}});
  if (Cloud()) {
    EXPECT_EQ(structured(answer)["changed"], "allowOverride=true");
    EXPECT_THAT(Lines(Sent()), ElementsAre("PUT /api/repos/bob/shared/settings"));
  } else {
    EXPECT_EQ(errorBody(answer)["code"], "usageError");
    EXPECT_THAT(errorBody(answer)["detail"].get<std::string>(), HasSubstr("has no repository owners"));
    EXPECT_THAT(Lines(Sent()), IsEmpty());
  }
}

// A created or rotated secret reaches the agent intact, once, in that
// call's result; from then on every error text shows [REDACTED] in its
// place.
TEST_P(McpRepo, ASecretIsShownOnceThenRedacted) {
  Seed();
  // An answer that quotes the newest token of alice back, as a careless
  // server might.
  p_.AddRoute({panel::Editions::kBoth, "GET", Cloud() ? "/api/repos/{owner}/leak" : "/api/repos/leak",
               panel::Access::kSigned, "", [](panel::Exchange& x) {
                 throw panel::Refuse(400, "badThing", "the token " + x.Data().Tokens.back().Value + " is not allowed");
               }});
  base::Time before = base::Time::Now();
  std::map<std::string, json> got;
  std::string out;
  {
    McpProcess c(Argv({"mcp"}), Env());
    c.Ask(kInit, "init");
    auto ask = [&](const std::string& id, const std::string& tool, const json& args) {
      got[id] = c.Ask(call(id, tool, args), id);
    };
    ask("create", "create_access_token",
        {{"name", "  build bot  "},
         {"scopes", {"repo:read", "repo:write", "repo:write"}},
         {"expires_in_days", 30},
         {"confirm", "build bot"}});
    ask("leak1", "get_repo", {{"repo", "leak"}});
    ask("rotate", "rotate_access_token", {{"token_id", kRotateID}, {"confirm", kRotateID}});
    ask("leak2", "get_repo", {{"repo", "leak"}});
    ask("revoke", "revoke_access_token", {{"token_id", kRevokeID}, {"confirm", kRevokeID}});
    ask("list", "list_access_tokens", {{"limit", 2}});
    out = c.Transcript();
  }
  base::Time after = base::Time::Now();

  json created = structured(got["create"]);
  std::string secret = created["token"];
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(created["name"], "build bot");
  EXPECT_EQ(created["scopes"], json({"repo:read", "repo:write", "repo:write"}));
  std::vector<std::string> keys;
  auto text = nlohmann::ordered_json::parse(got["create"]["result"]["content"][0]["text"].get<std::string>());
  for (const auto& [k, v] : text.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "scopes", "expiresAt", "token")) << "no createdAt";

  json rotated = structured(got["rotate"]);
  std::string rotated_secret = rotated["token"];
  EXPECT_NE(rotated["id"], kRotateID) << "a rotated token gets a new id";
  EXPECT_EQ(rotated["name"], "ci");

  // Each secret leaves the process in one message only, its result; the
  // error after each shows [REDACTED] where the panel quoted it.
  for (const std::string& s : {secret, rotated_secret}) {
    int messages = 0;
    for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      messages += out.substr(start, nl - start).find(s) != std::string::npos;
    }
    EXPECT_EQ(messages, 1) << s;
  }
  EXPECT_EQ(errorBody(got["leak1"])["detail"], "the token [REDACTED] is not allowed");
  EXPECT_EQ(errorBody(got["leak2"])["detail"], "the token [REDACTED] is not allowed");

  EXPECT_EQ(structured(got["revoke"]), json({{"tokenId", kRevokeID}, {"revoked", true}}));
  json list = structured(got["list"]);
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["truncated"], true) << "agent, build bot and the rotated ci are live";
  for (const json& row : list["items"]) EXPECT_FALSE(row.contains("token"));

  // What went out: the trimmed name, the scopes as given, 30 days from now.
  auto sent = Sent();
  EXPECT_THAT(
      PathLines(sent),
      ElementsAre("POST /api/profile/access-tokens", "GET " + Own("leak"),
                  std::string("POST /api/profile/access-tokens/") + kRotateID + "/actions/rotate", "GET " + Own("leak"),
                  std::string("DELETE /api/profile/access-tokens/") + kRevokeID, "GET /api/profile/access-tokens"));
  json body = sent[0].JSON();
  EXPECT_EQ(body["name"], "build bot");
  EXPECT_EQ(body["scopes"], json({"repo:read", "repo:write", "repo:write"}));
  auto expiry = base::ParseRFC3339(body["expirationDate"].get<std::string>());
  ASSERT_TRUE(expiry.ok()) << body.dump();
  auto days30 = std::chrono::hours(24 * 30);
  EXPECT_FALSE(expiry->Before(before.Add(days30 - std::chrono::seconds(1)))) << body.dump();
  EXPECT_FALSE(expiry->After(after.Add(days30 + std::chrono::seconds(1)))) << body.dump();
  EXPECT_EQ(sent.back().QueryValue("size"), "3");
  EXPECT_EQ(created["expiresAt"], body["expirationDate"]) << "the expiry the server answered";

  p_.With([&](panel::State& s) {
    EXPECT_TRUE(s.FindTokenByID(kRotateID)->Revoked);
    EXPECT_TRUE(s.FindTokenByID(kRevokeID)->Revoked);
  });
}

TEST_P(McpRepo, ATokenWithoutExpiryLivesAYearAndAnAnswerWithoutSecretIsAnError) {
  Seed();
  base::Time before = base::Time::Now();
  json answer = One("create_access_token", {{"name", "year"}, {"scopes", {"repo:read"}}, {"confirm", " year "}});
  base::Time after = base::Time::Now();
  ASSERT_FALSE(answer["result"].value("isError", false)) << answer.dump();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto expiry = base::ParseRFC3339(sent[0].JSON()["expirationDate"].get<std::string>());
  ASSERT_TRUE(expiry.ok());
  auto year = std::chrono::hours(24 * 365);
  EXPECT_FALSE(expiry->Before(before.Add(year - std::chrono::seconds(1))));
  EXPECT_FALSE(expiry->After(after.Add(year + std::chrono::seconds(1))));

  // A create answered without the secret: the token may exist, and the
  // error says how to find out.
  p_.Inject(panel::Fault::Member("/token", "").On("POST", "/api/profile/access-tokens"));
  json empty = One("create_access_token", {{"name", "ghost"}, {"scopes", {"repo:read"}}, {"confirm", "ghost"}});
  EXPECT_THAT(errorBody(empty)["detail"].get<std::string>(), HasSubstr("tav token list"));
}

// The write gate decides which of these tools a credential sees: the
// high-impact ones only with consent, none without repo:manage; a call of an
// unlisted tool sends nothing.
const std::vector<std::string> kHighImpact = {"update_repo_visibility", "rename_repo",         "delete_repo",
                                              "delete_maven_group",     "create_access_token", "rotate_access_token",
                                              "revoke_access_token"};
const std::vector<std::string> kOtherWrites = {"create_repo",          "update_repo",
                                               "update_repo_settings", "set_repo_allow_override",
                                               "delete_package",       "delete_package_version",
                                               "set_repo_pgp_settings"};
const char* kList = R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})";

std::vector<std::string> Listed(const std::string& out) {
  std::vector<std::string> names;
  auto got = byId(out);
  for (const json& t : got["l"]["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

TEST_P(McpRepo, WithoutConsentTheHighImpactToolsStayOut) {
  Seed({"repo:read", "repo:manage"}, false);
  auto r = Serve({kList});
  auto names = Listed(r.out);
  ASSERT_FALSE(names.empty()) << r.out << r.err;
  for (const auto& n : kOtherWrites) EXPECT_THAT(names, Contains(n));
  for (const auto& n : kHighImpact) EXPECT_THAT(names, Not(Contains(n)));
  EXPECT_THAT(names, Contains("list_access_tokens"));
}

TEST_P(McpRepo, ARepoWriteTokenSeesNoneAndItsCallsSendNothing) {
  Seed({"repo:read", "repo:write"});
  auto r = Serve({kList, call("c", "delete_repo", {{"repo", "libs"}, {"confirm", "libs"}})});
  auto names = Listed(r.out);
  ASSERT_THAT(names, Contains("list_repos")) << r.out << r.err;
  for (const auto& n : kOtherWrites) EXPECT_THAT(names, Not(Contains(n)));
  for (const auto& n : kHighImpact) EXPECT_THAT(names, Not(Contains(n)));
  EXPECT_TRUE(byId(r.out)["c"].contains("error")) << "no such tool";
  EXPECT_THAT(Lines(Sent()), IsEmpty());
}

// The MCP SDK client calls every tool of this area once; each result
// validates against the tool's output schema.
TEST_P(McpRepo, TheSDKClientValidatesEveryResult) {
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  Seed();
  auto c = SdkCall;
  json calls = json::array({
      c("create_repo", {{"name", "fresh"}, {"format", "npm"}}),
      c("update_repo", {{"repo", "fresh"}, {"description", "new"}}),
      c("update_repo_settings", {{"repo", "libs"}, {"releases", false}}),
      c("set_repo_allow_override", {{"repo", "libs"}, {"allow_override", true}, {"confirm", "libs"}}),
      c("update_repo_visibility", {{"repo", "libs"}, {"visibility", "private"}, {"confirm", "libs"}}),
      c("set_repo_pgp_settings", {{"repo", "libs"}, {"verify_all", true}, {"confirm", "libs"}}),
      c("delete_package_version",
        {{"repo", "libs"}, {"coordinates", "com.acme:lib:2.0"}, {"format", "maven"}, {"confirm", "com.acme:lib:2.0"}}),
      c("delete_package", {{"repo", "libs"}, {"coordinates", "com.acme:app"}, {"confirm", "com.acme:app"}}),
      c("delete_maven_group", {{"repo", "libs"}, {"group", "com.acme"}, {"confirm", "com.acme"}}),
      c("rename_repo", {{"repo", "fresh"}, {"new_name", "renamed"}, {"confirm", "fresh"}}),
      c("delete_repo", {{"repo", "renamed"}, {"confirm", "renamed"}}),
      c("list_access_tokens", json::object()),
      c("create_access_token", {{"name", "sdk"}, {"scopes", {"repo:read"}}, {"confirm", "sdk"}}),
      c("rotate_access_token", {{"token_id", kRotateID}, {"confirm", kRotateID}}),
      c("revoke_access_token", {{"token_id", kRevokeID}, {"confirm", kRevokeID}}),
  });
  json report = RunSdk(calls);
  ExpectListed(report, calls);
  ExpectEveryCallValidated(report, calls);
}

INSTANTIATE_TEST_SUITE_P(Editions, McpRepo, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
