/*
 * Tests NewAuthorizer and Authorizer::Authorize. Construction rejects API URLs that have no usable
 * host and normalizes their path into a prefix. Authorize replaces every Authorization value with
 * the source's bearer token on the API origin, removes them on the api/auth sign-in routes, and
 * leaves requests to other origins unchanged. An override token carried in the context takes
 * precedence over the source. Source failures other than ErrNoCredentials come back unchanged. The
 * last test runs the authorizer inside an httpx client against a local test server.
 */
#include "auth/authorizer.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errs/errs.h"
#include "httptest/server.h"
#include "httpx/client.h"

namespace tav::auth {
namespace {

// A distinctive token whose presence in sent headers, and absence from error messages, the tests
// check by exact or substring match.
const std::string kCanary = "tvu-canary-authorizer-3f2e1d0c";

// Every call returns the same shared FixedSource, so each Authorize gets `value` with kind `kind`
// ("pat" by default). The remaining Token fields are constants these tests never inspect.
SourceFunc Fixed(const std::string& value, CredentialKind kind = "pat") {
  std::shared_ptr<TokenSource> source =
      std::make_shared<FixedSource>(Token{secret::String(value), kind, "storage", "h", {}});
  return [source](const base::Context&) -> base::Result<std::shared_ptr<TokenSource>> { return source; };
}

// Every call returns err. This shows whether Authorize swallows, passes on or ignores a failure of
// the source lookup.
SourceFunc Failing(base::Error err) {
  return [err](const base::Context&) -> base::Result<std::shared_ptr<TokenSource>> { return err; };
}

TEST(NewAuthorizer, RefusesAURLWithoutHostAndCleansThePrefix) {
  // None of these has a usable host: no scheme, an empty host, or a host with a space. The message
  // quotes the input verbatim, the empty string included.
  for (const std::string bad : {"", "tavrin.example/api", "://x", "https:///api", "http://bad host/"}) {
    auto az = NewAuthorizer(bad, Fixed("t"));
    ASSERT_FALSE(az.ok()) << bad;
    EXPECT_EQ(az.error().Message(), "the panel API URL \"" + bad + "\" is not a valid URL");
  }
  struct Case {
    std::string api, prefix;
  };
  // The prefix drops trailing and duplicate slashes and resolves dot segments, and ".." at the
  // root stays at the root. For example, "//a/./b/../c//" gives "/a/c" and "/.." gives "".
  for (const auto& c : std::vector<Case>{{"https://h", ""},
                                         {"https://h/", ""},
                                         {"https://h/tavrin", "/tavrin"},
                                         {"https://h/tavrin/", "/tavrin"},
                                         {"https://h//a/./b/../c//", "/a/c"},
                                         {"https://h/..", ""}}) {
    auto az = NewAuthorizer(c.api, Fixed("t"));
    ASSERT_TRUE(az.ok()) << c.api;
    EXPECT_EQ((*az)->Prefix(), c.prefix) << c.api;
  }
}

TEST(Authorizer, SignsTheAPIStripsSignInRoutesAndLeavesOtherOriginsAlone) {
  enum Want { kSigned, kStripped, kUntouched };
  struct Case {
    std::string api, url;
    Want want;
  };
  const std::vector<Case> cases = {
      // The API at the root.
      {"https://tavrin.example", "https://tavrin.example/api/repos", kSigned},
      {"https://tavrin.example", "https://TAVRIN.example:443/api/repos?page=1", kSigned},
      {"https://tavrin.example", "https://tavrin.example/api/authx", kSigned},
      {"https://tavrin.example", "https://tavrin.example/api/auth/../repos", kSigned},
      {"https://tavrin.example", "https://tavrin.example/api/auth/login", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/./auth/login", kStripped},
      {"https://tavrin.example", "https://tavrin.example//api//auth/refresh", kStripped},
      {"https://tavrin.example", "https://tavrin.example/x/../api/auth/login", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api;v=1/auth;x/login", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth;x", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth/", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth/.", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth/..", kSigned},
      {"https://tavrin.example", "https://tavrin.example/api/x/../auth/login", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/auth/x/..", kStripped},
      {"https://tavrin.example", "https://tavrin.example/api/..", kSigned},
      {"https://tavrin.example", "https://tavrin.example/", kSigned},
      {"https://tavrin.example", "https://tavrin.example", kSigned},
      {"https://tavrin.example", "https://tavrin.example/.api/auth", kSigned},
      {"https://tavrin.example", "https://tavrin.example/..api/auth", kSigned},
      {"https://tavrin.example", "https://tavrin.example/api%2Fauth/login", kStripped},
      // The API under a path.
      {"https://tavrin.example/tavrin/", "https://tavrin.example/tavrin/api/repos", kSigned},
      {"https://tavrin.example/tavrin/", "https://tavrin.example/tavrin/api/auth/refresh", kStripped},
      {"https://tavrin.example/tavrin", "https://tavrin.example/tavrin/./api/auth", kStripped},
      {"https://tavrin.example/tavrin", "https://tavrin.example/api/auth/login", kStripped},
      {"https://tavrin.example/tavrin", "https://tavrin.example/other/api/auth/login", kSigned},
      {"https://tavrin.example/tavrin", "https://tavrin.example/tavrin/api/auth/", kStripped},
      {"https://tavrin.example/tavrin", "https://tavrin.example/tavrinapi/auth", kSigned},
      // Other origins.
      {"https://tavrin.example", "https://other.example/api/repos", kUntouched},
      {"https://tavrin.example", "http://tavrin.example/api/repos", kUntouched},
      {"https://tavrin.example", "https://tavrin.example:8443/api/repos", kUntouched},
      {"https://tavrin.example", "https://other.example/api/auth/login", kUntouched},
      {"http://127.0.0.1:8080", "http://localhost:8080/api/repos", kUntouched},
  };
  base::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.url);
    auto az = NewAuthorizer(c.api, Fixed("source-token"));
    ASSERT_TRUE(az.ok());
    auto req = httpx::NewRequest("GET", c.url);
    ASSERT_TRUE(req.ok());
    // Two values let the test tell replace (one value left) from append (three) from untouched
    // (two).
    req->Header.Add("Authorization", "Bearer caller");
    req->Header.Add("Authorization", "Basic second");
    // Authorize returns a base::Error that is false on success.
    ASSERT_FALSE((*az)->Authorize(ctx, *req));
    switch (c.want) {
      case kSigned:
        EXPECT_EQ(req->Header.Get("Authorization"), "Bearer source-token");
        EXPECT_EQ(req->Header.Values("Authorization")->size(), 1u);
        break;
      case kStripped: EXPECT_FALSE(req->Header.Has("Authorization")); break;
      case kUntouched: EXPECT_EQ(req->Header.Values("Authorization")->size(), 2u); break;
    }
    // Only headers may change. The request URL must come out exactly as parsed, without the
    // normalization used for matching.
    EXPECT_EQ(req->URL.String(), httpx::NewRequest("GET", c.url)->URL.String());
  }
}

TEST(Authorizer, AnOverrideTokenSignsEvenWithoutOrAgainstTheStoredOne) {
  // WithToken stores the override in the context. It is sent whether the source works, has no
  // credentials or fails outright, so a source failure is not returned while an override is
  // present.
  base::Context ctx = WithToken(base::Context(), secret::String(kCanary));
  for (SourceFunc source : {Fixed("stored-token"), Failing(ErrNoCredentials), Failing(base::Error::New("broken"))}) {
    auto az = NewAuthorizer("https://tavrin.example", source);
    auto req = httpx::NewRequest("GET", "https://tavrin.example/api/whoami");
    ASSERT_FALSE((*az)->Authorize(ctx, *req));
    EXPECT_TRUE(req->Header.Get("Authorization") == "Bearer " + kCanary);
  }
  // Not on a sign-in route, nor on another origin.
  auto az = NewAuthorizer("https://tavrin.example", Fixed("stored-token"));
  // The override obeys the same route and origin rules as a stored token.
  auto login = httpx::NewRequest("POST", "https://tavrin.example/api/auth/login");
  ASSERT_FALSE((*az)->Authorize(ctx, *login));
  EXPECT_FALSE(login->Header.Has("Authorization"));
  auto other = httpx::NewRequest("GET", "https://other.example/api/whoami");
  ASSERT_FALSE((*az)->Authorize(ctx, *other));
  EXPECT_FALSE(other->Header.Has("Authorization"));

  // An empty override is none.
  EXPECT_FALSE(OverrideFrom(WithToken(base::Context(), secret::String())).has_value());
  // An empty override counts as absent, so the stored token is used below.
  EXPECT_FALSE(OverrideFrom(base::Context()).has_value());
  auto req = httpx::NewRequest("GET", "https://tavrin.example/api/repos");
  ASSERT_FALSE((*az)->Authorize(WithToken(base::Context(), secret::String()), *req));
  EXPECT_EQ(req->Header.Get("Authorization"), "Bearer stored-token");
}

TEST(Authorizer, NoCredentialsSendsUnsignedAndOtherFailuresKeepTheirKind) {
  base::Context ctx;
  // ErrNoCredentials is not an error for Authorize: the request goes out unsigned.
  auto az = NewAuthorizer("https://tavrin.example", Failing(ErrNoCredentials));
  auto req = httpx::NewRequest("GET", "https://tavrin.example/api/repos");
  EXPECT_FALSE((*az)->Authorize(ctx, *req));
  EXPECT_FALSE(req->Header.Has("Authorization"));

  // Any other lookup error is returned unchanged (compared by identity), so an auth-class error
  // keeps exit code 4.
  base::Error bound = errs::Authf("the stored credential of h was issued for elsewhere");
  az = NewAuthorizer("https://tavrin.example", Failing(bound));
  base::Error err = (*az)->Authorize(ctx, *req);
  EXPECT_TRUE(err == bound);
  EXPECT_EQ(errs::ExitCode(err), 4);
  EXPECT_FALSE(req->Header.Has("Authorization"));

  // A failing Token of the source.
  class Refusing : public TokenSource {
   public:
    // A source that is found but whose Token call fails with ErrCanceled. Authorize returns that
    // error as-is.
    base::Result<auth::Token> Token(const base::Context&) override { return base::ErrCanceled; }
  };
  std::shared_ptr<TokenSource> refusing = std::make_shared<Refusing>();
  az = NewAuthorizer(
      "https://tavrin.example",
      [refusing](const base::Context&) -> base::Result<std::shared_ptr<TokenSource>> { return refusing; });
  EXPECT_TRUE((*az)->Authorize(ctx, *req) == base::ErrCanceled);
}

TEST(Authorizer, SignsRequestsOfTheHTTPClientAndRecordsTheCredentialFacts) {
  httptest::Server srv;
  srv.On("/api/repos", httptest::Reply::Of(401, R"({"title":"Unauthorized","status":401})"));
  srv.On("/api/auth/login", httptest::Reply::Text("{}"));
  auto az = NewAuthorizer(srv.URL(), Fixed(kCanary));
  // Retries are set to -1. The test later expects exactly two recorded requests, one per Do.
  auto client = httpx::NewClient({.Authorizer = *az, .Retry = {.MaxRetries = -1}});
  ASSERT_TRUE(client.ok());
  base::Context ctx;

  auto resp = (*client)->Do(ctx, *httpx::NewRequest("GET", srv.URL() + "/api/repos"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Client::Error turns the 401 reply into an API error with exit code 4. Its credential facts
  // describe the signing token: a user token (kind "pat") not taken from the environment.
  base::Error err = (*client)->Error(*resp);
  EXPECT_EQ(errs::ExitCode(err), 4);
  auto api = errs::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Credential.Class, errs::TokenClass::kUserToken);
  EXPECT_FALSE(api->Credential.FromEnv);

  auto login = *httpx::NewRequest("POST", srv.URL() + "/api/auth/login", httpx::RequestBody::Bytes("{}"));
  // The caller's own header on a sign-in route is removed as well, as seen[1] confirms.
  login.Header.Set("Authorization", "Bearer caller");
  auto answer = (*client)->Do(ctx, std::move(login));
  ASSERT_TRUE(answer.ok());
  answer->Close();

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Header("Authorization") == "Bearer " + kCanary);
  EXPECT_FALSE(seen[1].HasHeader("Authorization"));
  // Reporting the failure must never echo the token.
  EXPECT_THAT(err.Message(), ::testing::Not(::testing::HasSubstr(kCanary)));
}

}  // namespace
}  // namespace tav::auth
