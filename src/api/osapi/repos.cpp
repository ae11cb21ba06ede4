// Sign-in, identity, contents and usage of the Tavrin OS client; the
// repositories and tokens are the shared core's.
#include "api/osapi/internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::osapi {
namespace {

// Holds the fields read from either identity route; FromJSON below fills it, and Whoami checks
// that Username is non-empty before using the rest.
struct WhoAmIAnswer {
  std::string Username;
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpirationDate;
  std::string ExpirationText;  // the same member as written
  std::optional<bool> HighImpact;
};

base::Error FromJSON(const json::Value& value, WhoAmIAnswer& out) {
  return json::ReadObject(value, "osapi.whoAmIAnswer", [&](const json::Object& o) {
    o.Get("username", out.Username);
    o.Get("name", out.Name);
    o.Get("scopes", out.Scopes);
    // expirationDate is read twice, once as a parsed time and once as text, so the identity can
    // keep the server's own wording next to the parsed value.
    o.Get("expirationDate", out.ExpirationDate);
    o.Get("expirationDate", out.ExpirationText);
    o.Get("highImpact", out.HighImpact);
  });
}

// Login and Refresh both build their bodies with Members, and Refresh and Logout share this
// one-member form.
api::Body RefreshForm(const secret::String& refresh_token) {
  return api::Body::Members({{"refreshToken", refresh_token.Reveal()}});
}

}  // namespace

// --- sign-in and identity ---------------------------------------------------

base::Result<api::Tokens> Client::SignIn(const base::Context& ctx, const std::string& path,
                                         const api::Body& body) const {
  // A failed envelope is an error of CallHeader already; the sign-in routes
  // carry no credential, so the error tells of none.
  auto answer = CallHeader(ctx, "POST", path, {}, body);
  if (!answer.ok()) return errs::WithCredential(answer.error(), errs::CredentialFacts{});
  // The payload starts as the whole body; when the body is an envelope, the tokens are read from
  // its Data instead, and an envelope without Data leaves the payload empty.
  std::optional<std::string> payload = answer->Body;
  if (auto env = ReadEnvelope(answer->Body)) payload = env->Data;
  api::Tokens tokens;
  // A missing, whitespace-only or undecodable payload all give the same message, since each means
  // the answer is not a sign-in answer.
  if (!payload || base::TrimSpace(*payload).empty() || json::Unmarshal(*payload, tokens)) {
    return base::Error::New(
        "the server's login answer could not be read; check that api_url points at a Tavrin panel (tav profile "
        "doctor)");
  }
  // Both tokens are required; a payload that decodes with only the access token set is still
  // rejected.
  if (tokens.Token.IsEmpty() || tokens.RefreshToken.IsEmpty()) {
    return base::Error::New(
        "the server's login answer has no token; check that api_url points at a Tavrin panel (tav profile doctor)");
  }
  return tokens;
}

base::Result<api::Tokens> Client::Login(const base::Context& ctx, const std::string& user,
                                        const secret::String& password) {
  // The password is revealed only here, inside the request body.
  auto body = api::Body::Members({{"username", user}, {"password", password.Reveal()}});
  return SignIn(ctx, "/api/auth/login", body);
}

base::Result<api::Tokens> Client::Refresh(const base::Context& ctx, const secret::String& refresh_token) {
  return SignIn(ctx, "/api/auth/tokens/refresh", RefreshForm(refresh_token));
}

base::Error Client::Logout(const base::Context& ctx, const secret::String& refresh_token) {
  // An empty refresh token is reported as a usage error before any request is sent.
  if (refresh_token.IsEmpty()) {
    return errs::Usagef(
        "there is no refresh token to log out; a personal access token has no server session, remove the local "
        "credentials only");
  }
  return SendNoAnswer(ctx, "POST", "/api/auth/logout", RefreshForm(refresh_token));
}

base::Result<api::Identity> Client::Whoami(const base::Context& ctx, const api::CredentialKind& kind) {
  // Personal access tokens are described by the current-token route; any other credential kind
  // reads the profile.
  const std::string path = kind == api::kCredentialKindPAT ? "/api/profile/access-tokens/current" : "/api/profile";
  WhoAmIAnswer answer;
  if (base::Error err = GetJSON(ctx, path, {}, answer)) return err;
  if (answer.Username.empty()) {
    return base::Error::New(
        "the server did not say whose credential this is (no username in the answer); check that api_url points at a "
        "Tavrin panel (tav profile doctor)");
  }
  api::Identity id;
  id.Username = answer.Username;
  id.TokenName = answer.Name;
  id.Scopes = answer.Scopes;
  id.ExpiresAt = answer.ExpirationDate;
  // The text is copied only when the date parsed, so an identity never carries an expiry text
  // without an expiry time.
  if (id.ExpiresAt) id.ExpiresAtText = answer.ExpirationText;
  id.HighImpact = answer.HighImpact;
  return id;
}

// --- contents and usage ----------------------------------------------------

// The storage browser answers a JSON array only.
base::Result<std::vector<api::StorageItem>> Client::RepoContents(const base::Context& ctx, const std::string& repo,
                                                                 const std::string& path) {
  // The route depends on Edition(), and a route error returns before any request is made.
  auto route = api::RepoRoute(Edition(), repo, {"contents"});
  if (!route.ok()) return route.error();
  base::url::Values query;
  query.Set("path", path);
  auto answer = CallHeader(ctx, "GET", *route, query);
  if (!answer.ok()) return answer.error();
  auto value = json::Parse(answer->Body);
  base::Error err = value.ok() ? base::Error() : value.error();
  std::vector<api::StorageItem> items;
  // An answer that parses but is not an array, such as an object, fails here; parse, kind and
  // decode errors all pass through the single wrapping below.
  if (!err && value->kind() != json::Kind::kArray) {
    err = base::Errorf("json: cannot unmarshal %s into a list", json::KindName(value->kind()));
  }
  if (!err) err = json::FromJSON(*value, items);
  if (err) return base::Errorf("GET %s: decoding the answer: %w", *route, err);
  return items;
}

base::Result<std::vector<api::Usage>> Client::Usage(const base::Context& ctx) {
  const std::string path = "/api/usage";
  auto answer = CallHeader(ctx, "GET", path);
  if (!answer.ok()) return answer.error();
  // Decoding is left to the paging helper; its error gets only the "GET /api/usage:" prefix,
  // without the "decoding the answer" wording used elsewhere.
  auto rows = paging::DecodeSlice<api::Usage>(answer->Body);
  if (!rows.ok()) return base::Errorf("GET %s: %w", path, rows.error());
  return rows;
}

}  // namespace tav::osapi
