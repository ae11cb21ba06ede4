/*
 * Drives the test panel through Fetch in both editions and checks both its answers and its request
 * journal. PanelTest starts a fresh Panel for each edition and seeds two accounts and a personal
 * access token for alice. Each test sends requests, then reads the answers and the journal that
 * Requests returns. Cloud repository routes carry an owner segment and OS routes do not, so
 * RepoPath builds whichever one applies. Tests change panel state through With, whose lambda may
 * also return a value. The free-standing tests build their own Panel when they need a single
 * edition or an extra route.
 */
#include "panel/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "panel/fetch_test.h"

namespace tav::panel {
namespace {

using ::testing::ElementsAre;
using testing::Fetch;

// Each test runs once per Edition in the instantiation below, so every expectation must hold for
// both Cloud and OS unless it branches on Cloud().
class PanelTest : public ::testing::TestWithParam<Edition> {
 protected:
  void SetUp() override {
    // The panel starts in the parameter's edition before the accounts are added. Every test
    // therefore begins with accounts alice and acme, no repositories and, as the journal test
    // checks, an empty journal.
    p.Start(GetParam());
    p.AddAccount({.Username = "alice", .Password = "pw-alice"});
    p.AddAccount({.Username = "acme", .Password = "pw-acme"});
    // This default token is a personal access token. The bearer test shows it refused on the
    // session-only usage route, and the token list test counts it as alice's one remaining token.
    token = p.IssueToken("alice");
  }
  bool Cloud() const { return GetParam() == Edition::kCloud; }
  // The route of a repository of alice.
  std::string RepoPath(const std::string& escaped_name) const {
    // The caller passes the name already percent-escaped: for "a%2Fb", Cloud gives
    // "/api/repos/alice/a%2Fb" and OS gives "/api/repos/a%2Fb".
    return Cloud() ? "/api/repos/alice/" + escaped_name : "/api/repos/" + escaped_name;
  }

  Panel p;
  std::string token;
};

// The name generator turns each Edition into its EditionName, so test instances are named after
// the edition rather than an index.
INSTANTIATE_TEST_SUITE_P(Editions, PanelTest, ::testing::Values(Edition::kCloud, Edition::kOS),
                         [](const auto& info) { return std::string(EditionName(info.param)); });

// Routing must run on the raw target. An escaped slash stays inside one segment and is decoded
// only after the split, so Segments hold "a/b" while Path keeps "a%2Fb".
TEST_P(PanelTest, RoutesOnTheRawTargetWithEscapedSlashesInOneSegment) {
  p.AddRepo({.Owner = "alice", .Name = "a/b", .Type = "NPM"});
  p.AddRepo({.Owner = "alice", .Name = "x y", .Type = "NPM"});

  auto a = Fetch(p, "GET", RepoPath("a%2Fb"), token);
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.JSON()["name"], "a/b");
  EXPECT_EQ(Fetch(p, "GET", RepoPath("x%20y"), token).JSON()["name"], "x y");
  // Unescaped, the slash splits the segment and the route is another one.
  EXPECT_NE(Fetch(p, "GET", RepoPath("a/b"), token).Status, 200);

  auto reqs = p.Requests();
  // Three entries for three fetches show that the unrouted third request is journaled too.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Path, RepoPath("a%2Fb"));
  if (Cloud()) {
    EXPECT_THAT(reqs[0].Segments, ElementsAre("api", "repos", "alice", "a/b"));
    EXPECT_EQ(reqs[0].Route, "/api/repos/{owner}/{repo}");
  } else {
    EXPECT_THAT(reqs[0].Segments, ElementsAre("api", "repos", "a/b"));
    EXPECT_EQ(reqs[0].Route, "/api/repos/{repo}");
  }
}

TEST_P(PanelTest, JournalKeepsEveryRequestInOrderWithQueryHeadersAndBody) {
  EXPECT_TRUE(p.Requests().empty());
  // The query repeats sort and carries an escaped space, so it shows that the journal keeps the
  // raw Target while its accessors parse it.
  Fetch(p, "GET", "/api/repos?page=0&q=li%20b&size=5&type=NPM&sort=name,desc&sort=createdAt,asc", token);
  Fetch(p, "POST", "/api/repos", token, R"({"name":"libs","type":"NPM"})");

  auto reqs = p.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/api/repos?page=0&q=li%20b&size=5&type=NPM&sort=name,desc&sort=createdAt,asc");
  // QueryNames keeps both the order and the duplicates of the query, and QueryValue decodes
  // "li%20b" to "li b".
  EXPECT_THAT(reqs[0].QueryNames(), ElementsAre("page", "q", "size", "type", "sort", "sort"));
  EXPECT_EQ(reqs[0].QueryValue("q"), "li b");
  EXPECT_EQ(reqs[0].Bearer(), token);
  EXPECT_EQ(reqs[0].Status, 200);
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].JSON()["name"], "libs");
  EXPECT_EQ(reqs[1].Status, 201);

  p.ClearRequests();
  EXPECT_TRUE(p.Requests().empty());
}

// Each edition has its own error document. Cloud sends problem+json with status, code, title,
// detail, instance and traceId. OS sends msgId, type, text and errorCode, and neither carries the
// other's key fields.
TEST_P(PanelTest, FailuresComeAsTheEditionsErrorDocument) {
  auto a = Fetch(p, "GET", RepoPath("missing"), token);
  EXPECT_EQ(a.Status, 404);
  auto body = a.JSON();
  if (Cloud()) {
    EXPECT_EQ(a.Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(body["status"], 404);
    EXPECT_EQ(body["code"], "repoNotFound");
    EXPECT_EQ(body["title"], "Not Found");
    EXPECT_EQ(body["detail"], "Repository 'missing' not found.");
    EXPECT_EQ(body["instance"], RepoPath("missing"));
    EXPECT_FALSE(body["traceId"].get<std::string>().empty());
    EXPECT_FALSE(body.contains("msgId"));
  } else {
    EXPECT_EQ(body["msgId"], "repoNotFound");
    EXPECT_EQ(body["type"], "ERROR");
    EXPECT_EQ(body["text"], "Repository 'missing' not found.");
    EXPECT_FALSE(body["errorCode"].get<std::string>().empty());
    EXPECT_FALSE(body.contains("status"));
    EXPECT_FALSE(body.contains("code"));
  }

  // An empty name and an unknown type in one body are both reported, name before type, under
  // validationError in whichever key the edition uses.
  auto v = Fetch(p, "POST", "/api/repos", token, R"({"name":"","type":"COBOL"})").JSON();
  ASSERT_TRUE(v.contains("errors")) << v;
  EXPECT_EQ(v["errors"][0]["field"], "name");
  EXPECT_EQ(v["errors"][1]["field"], "type");
  EXPECT_EQ(v[Cloud() ? "code" : "msgId"], "validationError");
}

TEST_P(PanelTest, ChecksBearerTokensKindsAndScopes) {
  // Error codes sit under "code" on Cloud and under "msgId" on OS, so each case names only the
  // code and this variable picks the key.
  std::string code = Cloud() ? "code" : "msgId";
  struct Case {
    std::string name, method, target, token;
    int status;
    std::string code;
  };
  // This token is limited to repo:read. It passes GET /api/repos, but its POST gets 403 rather
  // than 401 because the token itself is valid.
  std::string reader = p.IssueToken("alice", {"repo:read"}, "reader");
  std::string revoked = p.AddToken({.Username = "alice", .Revoked = true});
  std::string expired = p.AddToken({.Username = "alice", .ExpirationDate = base::Time::Date(2020, 1, 1)});
  // A signed-in session token is the only kind the usage route takes; a valid personal access
  // token there gets 401 accessNotAllowed.
  Session session = p.SignIn("alice");
  std::vector<Case> cases = {
      {"no token", "GET", "/api/repos", "", 401, "missingRequestHeader"},
      {"unknown token", "GET", "/api/repos", "tvu-nope", 401, "unAuthorized"},
      {"revoked", "GET", "/api/repos", revoked, 401, "unAuthorized"},
      {"expired", "GET", "/api/repos", expired, 401, "unAuthorized"},
      {"pat on a session route", "GET", "/api/usage", token, 401, "accessNotAllowed"},
      {"scope too weak", "POST", "/api/repos", reader, 403, "insufficientScope"},
      {"session on a session route", "GET", "/api/usage", session.Token, 200, ""},
      {"pat with the scope", "GET", "/api/repos", reader, 200, ""},
      {"sign-in needs no token", "POST", "/api/auth/login", "", 401, "badCredentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One body serves every POST case. Its repository fields suit POST /api/repos, and it carries
    // both username keys with a wrong password so that login fails with badCredentials in either
    // edition.
    std::string body =
        c.method == "POST"
            ? R"({"name":"n","type":"NPM","username":"alice","usernameOrEmail":"alice","password":"wrong"})"
            : "";
    auto a = Fetch(p, c.method, c.target, c.token, body);
    EXPECT_EQ(a.Status, c.status) << a.Body;
    // An empty code marks a success case, whose body is not an error document.
    if (!c.code.empty()) {
      EXPECT_EQ(a.JSON()[code], c.code);
    }
  }
}

// An unknown path gives 404 notFound and a known path with an unsupported method gives 405. A
// broken escape such as "%zz" gives 400, and HEAD gets GET's status with an empty body.
TEST_P(PanelTest, UnknownRoutesAndMethods) {
  auto none = Fetch(p, "GET", "/api/nothing/here", token);
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.JSON()[Cloud() ? "code" : "msgId"], "notFound");
  auto method = Fetch(p, "PUT", "/api/repos", token, "{}");
  EXPECT_EQ(method.Status, 405);
  EXPECT_EQ(method.JSON()[Cloud() ? "code" : "msgId"], "methodNotSupported");
  EXPECT_EQ(Fetch(p, "GET", "/api/repos/%zz", token).Status, 400);
  auto head = Fetch(p, "HEAD", "/api/repos", token);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
}

TEST_P(PanelTest, PagesWithPageSizeAndSort) {
  p.AddRepos(5, "alice", "NPM", "r");
  auto a = Fetch(p, "GET", "/api/repos?page=1&size=2&sort=name,desc", token).JSON();
  ASSERT_TRUE(a.contains("page")) << a;
  // Pages count from zero. Five rows at size 2 make totalPages 3 (the ceiling of 5/2), and page 1
  // holds the third and fourth names in descending order.
  EXPECT_EQ(a["page"], nlohmann::json({{"size", 2}, {"number", 1}, {"totalElements", 5}, {"totalPages", 3}}));
  ASSERT_EQ(a["content"].size(), 2u);
  EXPECT_EQ(a["content"][0]["name"], "r-00003");
  EXPECT_EQ(a["content"][1]["name"], "r-00002");
  EXPECT_EQ(a["content"][0].contains("owner"), Cloud());

  // Past the end: no rows, the same facts.
  auto past = Fetch(p, "GET", "/api/repos?page=9223372036854775807&size=2", token).JSON();
  // The page number is the largest int64, so page times size cannot fit in 64 bits. The answer
  // must still be an empty page with the totals unchanged.
  EXPECT_TRUE(past["content"].empty());
  EXPECT_EQ(past["page"]["totalPages"], 3);

  // Both q and type match regardless of case, so "R-0000" and "npm" still find all five rows.
  auto filtered = Fetch(p, "GET", "/api/repos?q=R-0000&type=npm&size=100", token).JSON();
  EXPECT_EQ(filtered["page"]["totalElements"], 5);

  EXPECT_EQ(Fetch(p, "GET", "/api/repos?sort=nosuch,asc", token).Status, 400);

  // PagingShape::kArray makes the list route answer a bare array of every row, ignoring page and
  // size, so all five come back.
  p.With([](State& s) { s.Paging = PagingShape::kArray; });
  auto plain = Fetch(p, "GET", "/api/repos?page=1&size=2", token).JSON();
  ASSERT_TRUE(plain.is_array()) << plain;
  EXPECT_EQ(plain.size(), 5u);
}

TEST_P(PanelTest, RepositoryLifecycleWithLocationHeaders) {
  auto created = Fetch(p, "POST", "/api/repos", token, R"({"name":"libs","type":"NPM","description":"d"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  // Location is absolute: BaseURL followed by the edition's repository route.
  EXPECT_EQ(created.Header("Location"), p.BaseURL() + RepoPath("libs"));
  EXPECT_EQ(Fetch(p, "POST", "/api/repos", token, R"({"name":"libs","type":"NPM"})").Status, 409);

  // PATCH renames the repository, and an explicit null clears the description; later requests use
  // the new name lib2.
  auto renamed = Fetch(p, "PATCH", RepoPath("libs"), token, R"({"name":"lib2","description":null})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_TRUE(renamed.JSON()["description"].is_null());

  // PUT on settings merges: only allowOverride is sent and snapshots still reads true, while a
  // value of the wrong JSON type is refused with 400.
  EXPECT_EQ(Fetch(p, "PUT", RepoPath("lib2") + "/settings", token, R"({"allowOverride":true})").Status, 204);
  auto settings = Fetch(p, "GET", RepoPath("lib2") + "/settings", token).JSON();
  EXPECT_EQ(settings["allowOverride"], true);
  EXPECT_EQ(settings["snapshots"], true);
  EXPECT_EQ(Fetch(p, "PUT", RepoPath("lib2") + "/settings", token, R"({"releases":"yes"})").Status, 400);

  auto dt = Fetch(p, "POST", RepoPath("lib2") + "/deploy-tokens", token, R"({"name":"ci","readOnly":true})");
  ASSERT_EQ(dt.Status, 201) << dt.Body;
  std::string location = dt.Header("Location");
  // The deploy token's id is the last segment of its Location.
  std::string id = location.substr(location.rfind('/') + 1);
  EXPECT_EQ(location, p.BaseURL() + RepoPath("lib2") + "/deploy-tokens/" + id);
  // Rotation answers the new secret as a bare JSON string and points Location at the same token.
  auto rotated = Fetch(p, "POST", RepoPath("lib2") + "/deploy-tokens/" + id + "/actions/rotate", token);
  EXPECT_TRUE(rotated.JSON().is_string());
  EXPECT_EQ(rotated.Header("Location"), location);

  EXPECT_EQ(Fetch(p, "DELETE", RepoPath("lib2"), token).Status, 204);
  EXPECT_EQ(Fetch(p, "GET", RepoPath("lib2"), token).Status, 404);
}

TEST_P(PanelTest, SettingsOfASharedRepositoryAreHiddenFromAReader) {
  // Alice gets only the first Permission flag on acme's repository. She can read it and it is the
  // single row of her list, but its settings answer 403.
  p.AddRepo({.Owner = "acme", .Name = "shared", .Users = {{"alice", Permission{true, false, false}}}});
  std::string route = Cloud() ? "/api/repos/acme/shared" : "/api/repos/shared";
  EXPECT_EQ(Fetch(p, "GET", route, token).Status, 200);
  EXPECT_EQ(Fetch(p, "GET", route + "/settings", token).Status, 403);
  auto list = Fetch(p, "GET", "/api/repos", token).JSON();
  ASSERT_EQ(list["content"].size(), 1u);
  if (Cloud()) {
    EXPECT_EQ(list["content"][0]["owner"], "acme");
  }
}

TEST_P(PanelTest, PersonalAccessTokens) {
  auto created = Fetch(p, "POST", "/api/profile/access-tokens", token, R"({"name":"ci","scopes":["repo:read"]})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto c = created.JSON();
  std::string value = c["token"];
  // A token created without an expiration still gets one, and a second token with the same name is
  // refused with accessTokenNameInUse.
  EXPECT_FALSE(c["expirationDate"].is_null());
  EXPECT_EQ(Fetch(p, "POST", "/api/profile/access-tokens", token, R"({"name":"ci","scopes":["repo:read"]})")
                .JSON()[Cloud() ? "code" : "msgId"],
            "accessTokenNameInUse");

  // The current route describes whichever token authenticates the request, here the new one.
  auto who = Fetch(p, "GET", "/api/profile/access-tokens/current", value).JSON();
  EXPECT_EQ(who["username"], "alice");
  EXPECT_EQ(who["name"], "ci");
  EXPECT_EQ(who["scopes"], nlohmann::json::array({"repo:read"}));
  // A token may not hand out more than it holds.
  EXPECT_EQ(Fetch(p, "POST", "/api/profile/access-tokens", value, R"({"name":"x","scopes":["repo:manage"]})").Status,
            403);

  std::string id = c["id"];
  // Rotation gives the token a new id and secret but keeps its name, and the old secret stops
  // working.
  auto rotated = Fetch(p, "POST", "/api/profile/access-tokens/" + id + "/actions/rotate", token).JSON();
  EXPECT_NE(rotated["id"], id);
  EXPECT_EQ(rotated["name"], "ci");
  EXPECT_EQ(Fetch(p, "GET", "/api/profile", value).Status, 401);
  std::string new_id = rotated["id"];
  EXPECT_EQ(Fetch(p, "DELETE", "/api/profile/access-tokens/" + new_id, token).Status, 204);
  EXPECT_EQ(Fetch(p, "GET", "/api/profile", rotated["token"]).Status, 401);

  auto list = Fetch(p, "GET", "/api/profile/access-tokens", token).JSON();
  ASSERT_EQ(list["content"].size(), 1u);  // the test's own token
  EXPECT_FALSE(list["content"][0].contains("token"));
}

TEST_P(PanelTest, SignInRefreshAndLogout) {
  // The login body names the user under usernameOrEmail on Cloud and under username on OS.
  std::string user = Cloud() ? "usernameOrEmail" : "username";
  auto login = Fetch(p, "POST", "/api/auth/login", "", R"({")" + user + R"(":"alice","password":"pw-alice"})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  // OS wraps the token pair in "data" alongside a type of INFO and a msgId; Cloud answers with the
  // pair bare.
  auto tokens = Cloud() ? login.JSON() : login.JSON()["data"];
  if (!Cloud()) {
    EXPECT_EQ(login.JSON()["type"], "INFO");
    EXPECT_FALSE(login.JSON()["msgId"].get<std::string>().empty());
  }
  EXPECT_EQ(tokens["username"], "alice");
  std::string session = tokens["token"], refresh = tokens["refreshToken"];
  EXPECT_EQ(std::count(session.begin(), session.end(), '.'), 2);  // shaped like a JWT with an expiry
  EXPECT_EQ(Fetch(p, "GET", "/api/usage", session).Status, 200);

  // Refresh retires the old pair, so the old session token and the old refresh token are both
  // refused afterwards; a refresh token works only once.
  auto renewed = Fetch(p, "POST", "/api/auth/tokens/refresh", "", R"({"refreshToken":")" + refresh + R"("})");
  ASSERT_EQ(renewed.Status, 200);
  auto next = Cloud() ? renewed.JSON() : renewed.JSON()["data"];
  EXPECT_EQ(Fetch(p, "GET", "/api/usage", session).Status, 401);
  EXPECT_EQ(Fetch(p, "POST", "/api/auth/tokens/refresh", "", R"({"refreshToken":")" + refresh + R"("})").Status, 401);

  std::string next_refresh = next["refreshToken"];
  auto out = Fetch(p, "POST", "/api/auth/logout", "", R"({"refreshToken":")" + next_refresh + R"("})");
  // Logout answers 204 on Cloud and 200 on OS, and it ends the session that came with that refresh
  // token.
  EXPECT_EQ(out.Status, Cloud() ? 204 : 200);
  EXPECT_EQ(Fetch(p, "GET", "/api/usage", next["token"]).Status, 401);

  // BareSignIn makes the login answer carry the token at the top level in both editions.
  p.With([](State& s) { s.BareSignIn = true; });
  auto bare = Fetch(p, "POST", "/api/auth/login", "", R"({")" + user + R"(":"alice","password":"pw-alice"})").JSON();
  EXPECT_EQ(bare.contains("token"), true);
}

TEST(PanelProbe, AnswersTheEditionProbeAsEachEditionDoes) {
  Panel cloud, os;
  cloud.Start(Edition::kCloud);
  os.Start(Edition::kOS);

  // Both editions answer an empty login body with 400 but name a different first missing field,
  // which tells them apart. The preflight route exists only on Cloud and the info route only on
  // OS.
  auto c = Fetch(cloud, "POST", "/api/auth/login", "", "{}");
  EXPECT_EQ(c.Status, 400);
  EXPECT_EQ(c.JSON()["errors"][0]["field"], "usernameOrEmail");
  EXPECT_EQ(Fetch(cloud, "POST", "/api/auth/login-preflight", "", "{}").Status, 400);
  EXPECT_EQ(Fetch(cloud, "GET", "/api/info").Status, 404);

  auto o = Fetch(os, "POST", "/api/auth/login", "", "{}");
  EXPECT_EQ(o.Status, 400);
  EXPECT_EQ(o.JSON()["errors"][0]["field"], "username");
  EXPECT_FALSE(o.JSON()["msgId"].get<std::string>().empty());
  auto pre = Fetch(os, "POST", "/api/auth/login-preflight", "", "{}");
  EXPECT_EQ(pre.Status, 404);
  EXPECT_FALSE(pre.JSON()["msgId"].get<std::string>().empty());

  auto info = Fetch(os, "GET", "/api/info").JSON();
  EXPECT_EQ(info["build"]["release"], "26.11.0");
  // An empty Release makes the OS info route answer 404 with the OS error document.
  os.With([](State& s) { s.Release = ""; });
  auto gone = Fetch(os, "GET", "/api/info");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_FALSE(gone.JSON()["msgId"].get<std::string>().empty());
  EXPECT_FALSE(gone.JSON()["errorCode"].get<std::string>().empty());
}

TEST(PanelCloud, SecondFactorAccountsAreRefusedAtPasswordSignIn) {
  Panel p;
  p.Start(Edition::kCloud);
  p.AddAccount({.Username = "mfa", .Email = "mfa@example.test", .Password = "pw", .SecondFactor = true});
  // The e-mail matches regardless of case, and the second-factor account is then refused at
  // password sign-in with 403 invalidAuthFactor.
  auto a = Fetch(p, "POST", "/api/auth/login", "", R"({"usernameOrEmail":"MFA@example.test","password":"pw"})");
  EXPECT_EQ(a.Status, 403);
  EXPECT_EQ(a.JSON()["code"], "invalidAuthFactor");
}

TEST(PanelConcurrency, ServesParallelClientsAndJournalsEveryRequest) {
  Panel p;
  p.Start(Edition::kCloud);
  p.AddAccount({.Username = "alice"});
  std::string token = p.IssueToken("alice");
  std::vector<std::thread> threads;
  // Six threads post ten repositories each. Names r{t*100+i} never collide (thread 5, step 9 gives
  // r509), so both the journal and the repository store must reach 60.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = R"({"name":"r)" + std::to_string(t * 100 + i) + R"(","type":"NPM"})";
        Fetch(p, "POST", "/api/repos", token, body);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.Requests().size(), 60u);
  EXPECT_EQ(p.With([](State& s) { return s.Repos.size(); }), 60u);
}

TEST(PanelRoutes, ATestCanAddItsOwnRoute) {
  Panel p;
  p.Start(Edition::kOS);
  // The route applies to the OS edition and is reached here without a token. Param returns the
  // decoded segment, so "a%2Fb" arrives as "a/b".
  p.AddRoute({Editions::kOS, "GET", "/api/things/{id}", Access::kPublic, "", [](Exchange& x) {
                x.JSON(200, {{"id", x.Param("id")}});
              }});
  EXPECT_EQ(Fetch(p, "GET", "/api/things/a%2Fb").JSON()["id"], "a/b");
}

}  // namespace
}  // namespace tav::panel
