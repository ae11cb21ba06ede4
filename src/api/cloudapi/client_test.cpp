// The Tavrin Cloud client against the recording server on 127.0.0.1:
// construction, owner binding, the request step (problem documents, status
// handling, the answer cap) and the operations' routes, bodies and answers.
#include "api/cloudapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/cloudapi/testing_test.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httptest/server.h"

namespace tav::cloudapi {
namespace {

using cloudapi::testing::FixedStatus;
using cloudapi::testing::HTTPClient;
using cloudapi::testing::JSON;
using httptest::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh recording server and a client bound to "me" with the owner lookup off,
// since no notice is given. Make builds further clients against the same server.
class CloudClient : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Make(std::optional<std::string> owner = "me", OwnerNotice notice = nullptr) {
    auto c = Client::New(srv.URL(), "https://registry.example", owner, HTTPClient(), std::move(notice));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  httptest::Server srv;
  base::Context ctx;
  // Built in its initializer after srv, since members are initialized in declaration order and
  // Make needs srv.URL().
  std::shared_ptr<Client> client = Make();
};

// --- construction and owners ----------------------------------------------------

TEST_F(CloudClient, NewChecksBothBaseURLs) {
  struct Case {
    std::string api, registry, error;
  };
  const std::string not_set =
      "the %s of this Tavrin Cloud profile is not set; Cloud serves the API and the registry on different hosts, so "
      "set it in hosts.yml or with the matching flag";
  const std::string not_url = "the %s of this Tavrin Cloud profile is not an http or https URL without credentials";
  // Each case breaks one CheckBase rule in one URL: empty, a query, a bare "?", user info, a
  // fragment, a scheme other than http(s), or no host.
  const std::vector<Case> cases = {
      {"", "https://r.example", base::Sprintf(not_set, "api_url")},
      {"https://a.example", "", base::Sprintf(not_set, "registry_url")},
      {"https://a.example/?x=1", "https://r.example", base::Sprintf(not_url, "api_url")},
      {"https://a.example/?", "https://r.example", base::Sprintf(not_url, "api_url")},
      {"https://user@a.example", "https://r.example", base::Sprintf(not_url, "api_url")},
      {"https://a.example/#top", "https://r.example", base::Sprintf(not_url, "api_url")},
      {"ftp://a.example", "https://r.example", base::Sprintf(not_url, "api_url")},
      {"https://a.example", "https:///nohost", base::Sprintf(not_url, "registry_url")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api + " " + c.registry);
    auto got = Client::New(c.api, c.registry, "me", HTTPClient());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error()));
    // The whole message is compared, so it must name the field that failed.
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // A null transport is refused with a plain error, even though both URLs are good.
  auto none = Client::New("https://a.example", "https://r.example", "me", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "cloudapi: no HTTP client");

  // Trailing slashes are trimmed after the path segment, and an absent owner reads as empty.
  auto ok = Client::New("https://a.example/base//", "https://r.example", std::nullopt, HTTPClient());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->APIBase(), "https://a.example/base");
  EXPECT_EQ((*ok)->Owner(), "");
}

TEST_F(CloudClient, ForOwnerGivesItselfOrACheckedCopy) {
  auto same = client->ForOwner("");
  ASSERT_TRUE(same.ok());
  // An empty owner gives back the same object, not a copy.
  EXPECT_EQ(same->get(), static_cast<api::Backend*>(client.get()));
  // A slash, a space, a dot-dot and an escaped slash are each refused as a usage error by the
  // owner check.
  for (const std::string bad : {"a/b", "a b", "..", "x%2F"}) {
    auto refused = client->ForOwner(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(refused.error()));
  }
  // The copy routes under acme while the original stays bound to me.
  srv.On("/api/repos/acme/libs", Reply::Of(204));
  auto acme = client->ForOwner("acme");
  ASSERT_TRUE(acme.ok());
  EXPECT_FALSE((*acme)->DeleteRepo(ctx, "libs"));
  EXPECT_EQ(srv.Requests().at(0).Path(), "/api/repos/acme/libs");
  EXPECT_EQ(client->Owner(), "me");

  auto empty = client->ForDefaultOwner("");
  ASSERT_FALSE(empty.ok());
  // ForDefaultOwner refuses an empty owner with CheckOwner's message.
  EXPECT_EQ(empty.error().Message(), "invalid owner: it is empty");
}

TEST_F(CloudClient, UnknownOwnerRefusesRepositoryRoutesBeforeSending) {
  // With no owner, repository routes fail before anything is sent.
  auto c = Make(std::nullopt);
  const std::string want =
      "the owner of this Tavrin Cloud profile is not known, and every Cloud repository route needs it; set --owner "
      "<name> (or owner in hosts.yml); it is the username of the account that owns the repositories, and after `tav "
      "auth login` tav uses the account you logged in with";
  auto repo = c->GetRepo(ctx, "libs");
  ASSERT_FALSE(repo.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(repo.error()));
  EXPECT_EQ(repo.error().Message(), want);
  auto tokens = base::Collect(c->ListDeployTokens(ctx, "libs", {}));
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().Message(), want);
  auto packages = base::Collect(c->ListPackages(ctx, "libs", "NPM", {}, {}, {}));
  ASSERT_FALSE(packages.ok());
  EXPECT_EQ(packages.error().Message(), want);
  // The signing routes take the owner as a plain segment.
  auto stores = base::Collect(c->ListKeyStores(ctx, "libs", {}));
  ASSERT_FALSE(stores.ok());
  EXPECT_EQ(stores.error().Message(), "invalid path segment \"\"");
  // None of the four calls reached the server.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(CloudClient, RefusedSegmentsSendNothing) {
  // Plain and escaped dot segments, a slash before "..", a ";" suffix and a NUL byte are each
  // refused as a usage error before any request.
  for (const std::string& repo : std::vector<std::string>{"..", "%2E%2e", "a/..", "..;x", std::string("\0", 1)}) {
    SCOPED_TRACE(repo);
    EXPECT_TRUE(base::IsKind<errs::UsageError>(client->DeleteRepo(ctx, repo)));
    EXPECT_TRUE(base::IsKind<errs::UsageError>(client->RevokeRepoPermission(ctx, "libs", repo)));
  }
  EXPECT_TRUE(srv.Requests().empty());
}

// --- the request step -----------------------------------------------------------

TEST_F(CloudClient, ProblemDocumentsBecomeAPIErrors) {
  // The three queued answers are consumed in order by the three DeleteRepo calls below.
  srv.On(
      "/api/repos/me/libs",
      {JSON(R"({"title":"Not Found","code":"notFound","traceId":"t-1"})", 404),
       JSON(R"({"title":"Unauthorized","detail":"Token expired","code":"loginRequired"})", 401),
       JSON(
           R"({"title":"Invalid","code":"validationError","errors":[{"field":"name","code":"size","message":"too long"}]})",
           422)});
  base::Error missing = client->DeleteRepo(ctx, "libs");
  auto api = errs::AsAPIError(missing);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "notFound");
  EXPECT_EQ(api->TraceID, "t-1");
  // Without a detail, the message is the title, and the exit code is 1.
  EXPECT_EQ(missing.Message(), "Not Found");
  EXPECT_EQ(errs::ExitCode(missing), 1);

  // A 401 with code loginRequired becomes an AuthError with exit code 4, and its detail wins over
  // the title.
  base::Error auth = client->DeleteRepo(ctx, "libs");
  EXPECT_TRUE(base::IsKind<errs::AuthError>(auth));
  EXPECT_EQ(errs::ExitCode(auth), 4);
  EXPECT_EQ(auth.Message(), "Token expired");

  base::Error invalid = client->DeleteRepo(ctx, "libs");
  api = errs::AsAPIError(invalid);
  ASSERT_NE(api, nullptr);
  // The validation error's field list is kept in the APIError.
  ASSERT_EQ(api->Fields.size(), 1u);
  EXPECT_EQ(api->Fields[0].Field, "name");
}

TEST_F(CloudClient, InformationalAndRedirectStatusesAreErrors) {
  // 300 and 304 reach Send as answers and are refused by its 2xx check, even with a JSON body on
  // the settings route.
  srv.On("/api/repos/me/a", Reply::Of(300));
  srv.On("/api/repos/me/b", Reply::Of(304));
  srv.On("/api/repos/me/c/settings", Reply::Of(300, R"({"privateRepo":true})"));
  base::Error a = client->DeleteRepo(ctx, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Message(), "DELETE /api/repos/me/a: unexpected HTTP status 300");
  base::Error b = client->DeleteRepo(ctx, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b.Message(), "DELETE /api/repos/me/b: unexpected HTTP status 304");
  api::RepoSettingsUpdate update;
  base::Error c = client->UpdateRepoSettings(ctx, "c", update);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.Message(), "PUT /api/repos/me/c/settings: unexpected HTTP status 300");
}

TEST_F(CloudClient, InformationalStatusIsAnError) {
  // A transport that always answers 101 shows that an informational status is refused by the same
  // check.
  auto c = Client::New("https://a.example", "https://r.example", "me", std::make_shared<FixedStatus>(101));
  ASSERT_TRUE(c.ok());
  auto repo = (*c)->GetRepo(ctx, "libs");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().Message(), "GET /api/repos/me/libs: unexpected HTTP status 101");
}

TEST_F(CloudClient, AnswerCapIsThirtyTwoMiB) {
  // Valid JSON of exactly the cap: an empty list padded with blanks.
  std::string fits = "[" + std::string(kMaxAnswer - 2, ' ') + "]";
  srv.On("/api/usage", {Reply::Text(fits), Reply::Text(fits + " ")});
  auto ok = client->Usage(ctx);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->empty());
  auto big = client->Usage(ctx);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the answer is larger than 32 MiB; refusing to read it");
  // An answer that is not read is not decoded: any body goes.
  srv.On("/api/repos/me/libs", Reply::Text(httptest::Filler(kMaxAnswer + 10)));
  EXPECT_FALSE(client->DeleteRepo(ctx, "libs"));
}

TEST_F(CloudClient, SendsJSONHeadersAndSortedQueries) {
  srv.On("/api/repos", JSON("[]"));
  srv.On("/api/auth/logout", Reply::Of(204));
  api::RepoFilter filter;
  filter.Type = "MAVEN";
  filter.Q = "lib";
  ASSERT_TRUE(base::Collect(client->ListRepos(ctx, filter, {})).ok());
  ASSERT_FALSE(client->Logout(ctx, secret::String("R1")));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The list's paging adds page=0 and size=100 beside the filter's q and type.
  EXPECT_EQ(reqs[0].Target, "/api/repos?page=0&q=lib&size=100&type=MAVEN");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // A GET without a body carries no Content-Type.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // Logout is a write with a JSON body, so it carries Content-Type.
  EXPECT_EQ(reqs[1].Body, R"({"refreshToken":"R1"})");
}

TEST_F(CloudClient, AnswerThatIsNotJSONAsksWhetherThisIsCloud) {
  // A body that is not JSON fails to decode and gets the wording that asks about the host.
  srv.On("/api/repos/me/libs", Reply::Text("<html>login</html>"));
  auto repo = client->GetRepo(ctx, "libs");
  ASSERT_FALSE(repo.ok());
  EXPECT_THAT(repo.error().Message(),
              StartsWith("the server's answer is not the expected JSON (is this a Tavrin Cloud host?): "));
}

// --- lists ----------------------------------------------------------------------

TEST_F(CloudClient, BothPagingShapes) {
  // /api/repos answers a bare array and is done in one request.
  srv.On("/api/repos", JSON(R"([{"owner":"me","name":"a","description":null},{"owner":"acme","name":"b"}])"));
  // Every other path gets a paged object whose page number repeats the page asked for, with
  // totalPages 2, so deploy tokens take pages 0 and 1: three requests in all.
  srv.Fallback([](const httptest::Recorded& r) {
    auto q = base::url::ParseQuery(base::Split(r.Target, "?").back());
    std::string page = q.ok() ? q->Get("page") : "";
    return JSON(
        base::Sprintf(R"({"content":[{"id":"d%s","name":"n"}],"page":{"number":%s,"totalPages":2}})", page, page));
  });
  auto repos = base::Collect(client->ListRepos(ctx, {}, {}));
  ASSERT_TRUE(repos.ok()) << repos.error().Message();
  ASSERT_EQ(repos->size(), 2u);
  // A null description reads as empty.
  EXPECT_EQ((*repos)[0].Description, "");
  EXPECT_EQ((*repos)[1].Owner, "acme");
  auto tokens = base::Collect(client->ListDeployTokens(ctx, "libs", {}));
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[1].ID, "d1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Target, "/api/repos/me/libs/deploy-tokens?page=1&size=100");
}

TEST_F(CloudClient, HugePageNumbersStallInsteadOfOverflowing) {
  // Every request gets page number 0 with the largest int64 as totalPages, which must not
  // overflow.
  srv.On("/api/profile/access-tokens",
         JSON(R"({"content":[{"id":"1"}],"page":{"number":0,"totalPages":9223372036854775807}})"));
  // Page 0 is answered with the largest page number, so the repository walk stalls at page 0.
  srv.On("/api/repos", JSON(R"({"content":[{"name":"x","diskUsage":9223372036854775807}],
                                "page":{"number":9223372036854775807,"totalPages":9223372036854775807}})"));
  // Announced pages that never advance past page 0's number.
  std::vector<api::AccessToken> rows;
  base::Error failure;
  paging::Params params;
  params.Limit = 3;
  client->ListAccessTokens(ctx, params)([&](const api::AccessToken& t, const base::Error& err) {
    if (err) failure = err;
    if (!err) rows.push_back(t);
    return !err;
  });
  // Page 1's rows arrive before its number shows that it did not advance.
  EXPECT_EQ(rows.size(), 2u);
  auto stalled = base::As<errs::PaginationStalled>(failure);
  ASSERT_NE(stalled, nullptr) << failure.Message();
  EXPECT_EQ(stalled->Page, 1);
  EXPECT_EQ(stalled->Reason, paging::kReasonNoAdvance);

  auto repos = base::Collect(client->ListRepos(ctx, {}, {}));
  ASSERT_FALSE(repos.ok());
  stalled = base::As<errs::PaginationStalled>(repos.error());
  ASSERT_NE(stalled, nullptr) << repos.error().Message();
  EXPECT_EQ(stalled->Page, 0);
}

TEST_F(CloudClient, LimitStopsFetching) {
  srv.On("/api/profile/access-tokens",
         JSON(R"({"content":[{"id":"1"},{"id":"2"},{"id":"3"}],"page":{"number":0,"totalPages":9}})"));
  paging::Params params;
  params.Limit = 2;
  auto rows = base::Collect(client->ListAccessTokens(ctx, params));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
  ASSERT_EQ(srv.Requests().size(), 1u);
  // The limit is also sent as the page size.
  EXPECT_EQ(srv.Requests()[0].Target, "/api/profile/access-tokens?page=0&size=2");
}

// --- sign-in and identity -------------------------------------------------------

TEST_F(CloudClient, LoginSendsSortedMembersAndExplainsASecondFactor) {
  // The three answers are taken in order by the three Login calls: success, a 403 with
  // invalidAuthFactor, and a 403 with another code.
  srv.On("/api/auth/login", {JSON(R"({"email":"a@x","username":"ann","token":"T","refreshToken":"R"})"),
                             JSON(R"({"title":"Forbidden","code":"invalidAuthFactor"})", 403),
                             JSON(R"({"title":"Forbidden","code":"other"})", 403)});
  auto ok = client->Login(ctx, "ann@example.com", secret::String("pw"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Username, "ann");
  EXPECT_EQ(ok->Token.Reveal(), "T");
  EXPECT_EQ(ok->RefreshToken.Reveal(), "R");
  // The body members are sorted by name.
  EXPECT_EQ(srv.Requests()[0].Body, R"({"password":"pw","usernameOrEmail":"ann@example.com"})");

  auto mfa = client->Login(ctx, "ann", secret::String("pw"));
  ASSERT_FALSE(mfa.ok());
  // The MFA explanation is put before the title, and the APIError code stays reachable.
  EXPECT_EQ(mfa.error().Message(),
            "this Tavrin Cloud account uses a second factor (MFA), which tav does not drive; create a personal access "
            "token in the web panel and sign in with it: Forbidden");
  EXPECT_EQ(errs::AsAPIError(mfa.error())->Code, "invalidAuthFactor");

  auto other = client->Login(ctx, "ann", secret::String("pw"));
  ASSERT_FALSE(other.ok());
  // A 403 with any other code keeps just its title.
  EXPECT_EQ(other.error().Message(), "Forbidden");
}

TEST_F(CloudClient, LogoutWithoutRefreshTokenSendsNothing) {
  // An empty refresh token is a usage error, with exit code 2, before any request.
  base::Error err = client->Logout(ctx, secret::String());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(err));
  EXPECT_EQ(errs::ExitCode(err), 2);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(CloudClient, WhoamiAndCurrentUsername) {
  // The three answers serve, in order, the pat Whoami and two CurrentUsername calls; the last has
  // no username.
  srv.On("/api/profile/access-tokens/current", {JSON(R"({"username":"ann","name":"ci","scopes":["repo:write"]})"),
                                                JSON(R"({"username":"ann"})"), JSON(R"({})")});
  srv.On("/api/profile", JSON(R"({"name":"x"})"));
  auto pat = client->Whoami(ctx, "pat");
  ASSERT_TRUE(pat.ok()) << pat.error().Message();
  EXPECT_EQ(pat->TokenName, "ci");
  // Fields missing from the answer stay unset.
  EXPECT_FALSE(pat->HighImpact.has_value());
  EXPECT_FALSE(pat->ExpiresAt.has_value());
  auto user = client->CurrentUsername(ctx);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, "ann");
  auto nobody = client->CurrentUsername(ctx);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Message(), "the server did not say whose token this is (no username in the answer)");
  // A session credential is asked about at /api/profile, whose answer has no username.
  auto session = client->Whoami(ctx, "session");
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().Message(), "the server did not say whose credential this is (no username in the answer)");
  EXPECT_EQ(srv.Requests().back().Path(), "/api/profile");
}

// --- repositories ---------------------------------------------------------------

TEST_F(CloudClient, GetRepoWithHiddenSettings) {
  srv.On("/api/repos/me/libs", JSON(R"({"owner":"me","name":"libs","description":null,"privateRepo":true})"));
  // The settings route answers once with settings and once with 403.
  srv.On("/api/repos/me/libs/settings",
         {JSON(R"({"privateRepo":false,"releases":true})"), JSON(R"({"title":"Forbidden"})", 403)});
  auto shown = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  // Readable settings override the list row: privateRepo false wins over the row's true.
  EXPECT_FALSE(shown->Private);
  EXPECT_TRUE(shown->Releases);
  EXPECT_FALSE(shown->Snapshots);
  auto hidden = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(hidden.ok()) << hidden.error().Message();
  // On 403 the row's privateRepo is kept, SettingsHidden is set and the other settings stay false.
  EXPECT_TRUE(hidden->SettingsHidden);
  EXPECT_TRUE(hidden->Private);
  EXPECT_FALSE(hidden->Releases);
}

TEST_F(CloudClient, CreateRepoReadsBackUnderTheAnsweredOwner) {
  // The four create answers: named under acme, no owner (so me), an owner that fails the segment
  // check, and no name.
  srv.On("/api/repos", {JSON(R"({"owner":"acme","name":"libs"})", 201), JSON(R"({"name":"mine"})", 201),
                        JSON(R"({"owner":"../evil","name":"x"})", 201), JSON(R"({"owner":"me"})", 201)});
  srv.On("/api/repos/acme/libs", JSON(R"({"name":"libs"})"));
  srv.On("/api/repos/acme/libs/settings", JSON("{}"));
  srv.On("/api/repos/me/mine", JSON(R"({"name":"mine"})"));
  srv.On("/api/repos/me/mine/settings", JSON("{}"));
  api::RepoCreate create;
  create.Name = "libs";
  create.Type = "MAVEN";
  create.Description = "shared";
  auto created = client->CreateRepo(ctx, create);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The body members come out as name, description, privateRepo, type.
  EXPECT_EQ(srv.Requests()[0].Body, R"({"name":"libs","description":"shared","privateRepo":false,"type":"MAVEN"})");
  // The read-back goes to the owner the answer named, not to me.
  EXPECT_EQ(srv.Requests()[1].Path(), "/api/repos/acme/libs");
  EXPECT_TRUE(client->CreateRepo(ctx, create).ok());

  auto evil = client->CreateRepo(ctx, create);
  ASSERT_FALSE(evil.ok());
  // The bad owner makes the read-back fail without any request; the repository itself was created.
  EXPECT_THAT(evil.error().Message(),
              StartsWith("the repository \"x\" was created, but reading its settings failed: the server named the "
                         "owner \"../evil\""));
  EXPECT_EQ(errs::ExitCode(evil.error()), 1);

  auto unnamed = client->CreateRepo(ctx, create);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Message(),
            "the repository was created, but the server's answer did not name it; list your repositories to check");
  // No request ever carried the refused owner.
  for (const auto& r : srv.Requests()) EXPECT_THAT(r.Target, ::testing::Not(HasSubstr("evil")));
}

TEST_F(CloudClient, UpdateRepoFollowsARename) {
  // The PATCH answers first with a new name, then with no name.
  srv.On("/api/repos/me/old", {JSON(R"({"name":"new"})"), JSON(R"({})")});
  srv.On("/api/repos/me/new", JSON(R"({"name":"new"})"));
  srv.On("/api/repos/me/new/settings", JSON("{}"));
  srv.On("/api/repos/me/old/settings", JSON("{}"));
  api::RepoUpdate rename;
  rename.Name = "new";
  auto renamed = client->UpdateRepo(ctx, "old", rename);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_EQ(srv.Requests()[0].Body, R"({"name":"new"})");
  // After a rename the read-back follows the new name.
  EXPECT_EQ(srv.Requests()[1].Path(), "/api/repos/me/new");
  api::RepoUpdate describe;
  describe.Description = "d";
  ASSERT_TRUE(client->UpdateRepo(ctx, "old", describe).ok());
  // Requests 1 and 2 were the read-back of the rename, so the second PATCH is request 3.
  EXPECT_EQ(srv.Requests()[3].Body, R"({"description":"d"})");
  // The old repository route answered the PATCH, then the read-back.
  EXPECT_EQ(srv.Requests()[4].Method, "GET");
  EXPECT_EQ(srv.Requests()[4].Path(), "/api/repos/me/old");
}

TEST_F(CloudClient, ContentsAndUsageTakeAListOrOneObject) {
  // One bare object, then a paged object, where a list or an object is expected.
  srv.On("/api/repos/me/libs/contents",
         {JSON(R"({"name":"only","size":9223372036854775807})"), JSON(R"({"content":[],"page":{"number":0}})")});
  auto one = client->RepoContents(ctx, "libs", "");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  // The largest int64 size is kept exactly.
  EXPECT_EQ((*one)[0].Size, INT64_MAX);
  // An empty path is still sent as a query member.
  EXPECT_EQ(srv.Requests()[0].Target, "/api/repos/me/libs/contents?path=");
  auto paged = client->RepoContents(ctx, "libs", "com/acme");
  ASSERT_FALSE(paged.ok());
  // A paged object is refused with its own decoding message.
  EXPECT_THAT(paged.error().Message(), StartsWith("decoding a list answer: got a paged {content, page} object"));
}

// --- tokens ---------------------------------------------------------------------

TEST_F(CloudClient, DeployTokenLocationAndRotation) {
  // Creates answer with an absolute Location, without one, and without a token.
  srv.On("/api/repos/me/libs/deploy-tokens",
         {JSON(R"({"username":"u","token":"D1"})", 201).With("Location", "https://a/api/repos/me/libs/deploy-tokens/9"),
          JSON(R"({"username":"u","token":"D1"})", 201), JSON(R"({"username":"u"})", 201)});
  // Rotations answer a bare JSON string with a relative Location, an empty string, and an object.
  srv.On("/api/repos/me/libs/deploy-tokens/9/actions/rotate",
         {JSON(R"("D2")").With("Location", "/api/repos/me/libs/deploy-tokens/10"), JSON(R"("")"), JSON(R"({"t":1})")});
  api::DeployTokenCreate create;
  create.Name = "ci";
  create.ReadOnly = true;
  auto first = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The id is the last segment of the Location URL.
  EXPECT_EQ(first->ID, "9");
  EXPECT_EQ(srv.Requests()[0].Body, R"({"name":"ci","readOnly":true})");
  auto second = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_TRUE(second.ok());
  // Without Location, the id is empty.
  EXPECT_EQ(second->ID, "");
  // The create answer's token is passed on unchecked.
  auto tokenless = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_TRUE(tokenless.ok()) << tokenless.error().Message();
  EXPECT_TRUE(tokenless->Token.IsEmpty());

  auto rotated = client->RotateDeployToken(ctx, "libs", "9");
  ASSERT_TRUE(rotated.ok()) << rotated.error().Message();
  // The relative Location gives id 10; the rotation answer carries no username.
  EXPECT_EQ(rotated->ID, "10");
  EXPECT_EQ(rotated->Username, "");
  EXPECT_EQ(rotated->Token.Reveal(), "D2");
  auto empty = client->RotateDeployToken(ctx, "libs", "9");
  ASSERT_FALSE(empty.ok());
  // An empty token string gets the deploy-token rotation wording.
  EXPECT_THAT(empty.error().Message(), StartsWith("the server answered the rotation without a new token"));
  auto object = client->RotateDeployToken(ctx, "libs", "9");
  ASSERT_FALSE(object.ok());
  // An object where a string is expected is a decode failure, so it gets the wording that asks
  // about the host.
  EXPECT_THAT(object.error().Message(),
              StartsWith("the server's answer is not the expected JSON (is this a Tavrin Cloud host?): "));
}

TEST_F(CloudClient, AccessTokenAnswersWithoutATokenAreErrors) {
  // The create answer has no token field.
  srv.On("/api/profile/access-tokens", JSON(R"({"id":"1","name":"ci"})", 201));
  // The token id "a b" is escaped as a%20b in the route.
  srv.On("/api/profile/access-tokens/a%20b/actions/rotate", JSON(R"({"id":"2"})"));
  auto created = client->CreateAccessToken(ctx, {"ci", {"repo:read"}, std::nullopt});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(),
            "the server answered the token create without a token; the token may exist, so run `tav token list` "
            "before you create another");
  auto rotated = client->RotateAccessToken(ctx, "a b");
  ASSERT_FALSE(rotated.ok());
  EXPECT_THAT(rotated.error().Message(), StartsWith("the server answered the token rotate without a token"));
}

// --- capabilities ---------------------------------------------------------------

TEST_F(CloudClient, PackageAndScanRoutes) {
  // The npm route puts the owner at the fourth part, after api, npm and scopes.
  srv.On("/api/npm/scopes/me/web/acme/packages/lib/versions", JSON("[]"));
  srv.On("/api/repos/me/web/scopes/acme/artifacts/lib/versions/1.0.0/scan",
         Reply::Of(202).With("Location", "/api/repos/me/web/scans/s-1"));
  srv.On("/api/security/scans", JSON("[]"));
  auto ref = api::ParseRef("NPM", "@acme/lib");
  ASSERT_TRUE(ref.ok());
  // A parsed scoped reference becomes scope and name segments.
  ASSERT_TRUE(base::Collect(client->ListPackages(ctx, "web", "NPM", *ref, {}, {})).ok());
  api::PackageFilter search;
  search.Q = "x";
  // A name search on this list is refused before anything is sent.
  auto refused = base::Collect(client->ListPackages(ctx, "web", "NPM", {}, search, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "this list cannot be filtered by name; drop --search");
  auto id = client->TriggerScan(ctx, {"web", "acme", "lib", "1.0.0"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The scan id is the last segment of the 202 answer's Location.
  EXPECT_EQ(*id, "s-1");
  ASSERT_TRUE(base::Collect(client->ListAllScans(ctx, {}, {})).ok());
  auto reqs = srv.Requests();
  // Three requests: the refused list sent nothing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/api/npm/scopes/me/web/acme/packages/lib/versions?page=0&size=100");
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[2].Target, "/api/security/scans?page=0&size=100");
}

TEST_F(CloudClient, CloudOnlyBodies) {
  srv.On("/api/repos/me/px/proxies/priorities", Reply::Of(204));
  srv.On("/api/repos/me/px/proxies/p1", JSON(R"({"id":"p1","active":true,"hasPassword":true})"));
  srv.On("/api/repos/me/px/proxy", Reply::Of(204));
  // The user "ann b" is escaped as ann%20b in the route.
  srv.On("/api/repos/me/px/users/permissions/ann%20b", JSON(R"({"canRead":true,"canWrite":true,"canManage":true})"));
  srv.On("/api/repos/me/px/webhooks",
         JSON(R"({"id":"w1","url":"https://hook","secretKey":"K1","connectionTimeout":5000})"));
  srv.On("/api/repos/me/px/webhooks/w1", JSON(R"({"id":"w1"})"));
  srv.On("/api/repos/me/px/retention-policy/status", JSON(R"({"enabled":false})"));
  // Key servers answer a list, then a paged object where a list is expected.
  srv.On("/api/mvn/allowed-key-servers", {JSON("[]"), JSON(R"({"content":[]})")});

  ASSERT_FALSE(client->SetProxyPriorities(ctx, "px", {"b", "a"}));
  ProxyUpdate update;
  update.Active = true;
  auto proxy = client->UpdateProxy(ctx, "px", "p1", update);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  EXPECT_TRUE(proxy->HasPassword);
  ASSERT_FALSE(client->SetProxyEnabled(ctx, "px", true));
  auto granted = client->GrantRepoPermission(ctx, "px", "ann b", {true, true, true});
  ASSERT_TRUE(granted.ok()) << granted.error().Message();
  EXPECT_TRUE(granted->CanManage);
  auto hook = client->CreateWebhook(ctx, "px", "https://hook");
  ASSERT_TRUE(hook.ok()) << hook.error().Message();
  EXPECT_EQ(hook->SecretKey.Reveal(), "K1");
  EXPECT_EQ(hook->ConnectionTimeout, 5000);
  WebhookUpdate hook_update;
  hook_update.ConnectionTimeout = 5000;
  ASSERT_TRUE(client->UpdateWebhook(ctx, "px", "w1", hook_update).ok());
  auto off = client->SetRetentionPolicyEnabled(ctx, "px", false);
  ASSERT_TRUE(off.ok());
  auto none = client->AllowedKeyServers(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto paged = client->AllowedKeyServers(ctx);
  ASSERT_FALSE(paged.ok());
  // The paged object is decoded as a failed answer, so it gets the wording that asks about the
  // host.
  EXPECT_THAT(paged.error().Message(), StartsWith("the server's answer is not the expected JSON"));

  auto reqs = srv.Requests();
  // Nine requests, in call order; the refused key-server answer was still sent.
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  // The priorities are sent as a bare array in the given order, not sorted.
  EXPECT_EQ(reqs[0].Body, R"(["b","a"])");
  EXPECT_EQ(reqs[1].Body, R"({"active":true})");
  // SetProxyEnabled sends its flag as proxyEnabled.
  EXPECT_EQ(reqs[2].Body, R"({"proxyEnabled":true})");
  EXPECT_EQ(reqs[3].Method, "POST");
  // A grant is a POST carrying the three flags.
  EXPECT_EQ(reqs[3].Body, R"({"canRead":true,"canWrite":true,"canManage":true})");
  EXPECT_EQ(reqs[4].Body, R"({"url":"https://hook"})");
  // A webhook update sends only the member that was set.
  EXPECT_EQ(reqs[5].Body, R"({"connectionTimeout":5000})");
  EXPECT_EQ(reqs[6].Method, "PATCH");
  EXPECT_EQ(reqs[6].Body, R"({"enabled":false})");
}

}  // namespace
}  // namespace tav::cloudapi
