// Sign-in, identity, contents and usage of the Tavrin Cloud client; the
// repositories and tokens are the shared core's.
#include "api/cloudapi/internal.h"
#include "api/cloudapi/wire.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::cloudapi {

// --- sign-in and identity ---------------------------------------------------

base::Result<api::Tokens> Client::SignIn(const base::Context& ctx, const std::string& path,
                                         const api::Body& body) const {
  // Shared by Login and Refresh: posts the body, decodes the LoginInfo answer, and moves only the
  // username and both tokens into api::Tokens, the tokens wrapped as secret::String; Email is read
  // but dropped.
  wire::LoginInfo info;
  if (base::Error err = CallJSON(ctx, "POST", path, body, info)) return err;
  api::Tokens tokens;
  tokens.Username = info.Username;
  tokens.Token = secret::String(info.Token);
  tokens.RefreshToken = secret::String(info.RefreshToken);
  return tokens;
}

base::Result<api::Tokens> Client::Login(const base::Context& ctx, const std::string& user,
                                        const secret::String& password) {
  // The user text goes out as usernameOrEmail, and the password is revealed only to build this
  // body.
  auto body = api::Body::Members({{"password", password.Reveal()}, {"usernameOrEmail", user}});
  auto tokens = SignIn(ctx, "/api/auth/login", body);
  if (tokens.ok()) return tokens;
  // Only a 403 whose API code is invalidAuthFactor is rewrapped with advice; %w keeps the server's
  // error reachable, and any other failure returns unchanged.
  auto api = errs::AsAPIError(tokens.error());
  if (api && api->Status == 403 && api->Code == "invalidAuthFactor") {
    return base::Errorf(
        "this Tavrin Cloud account uses a second factor (MFA), which tav does not drive; create a personal access "
        "token in the web panel and sign in with it: %w",
        tokens.error());
  }
  return tokens;
}

base::Result<api::Tokens> Client::Refresh(const base::Context& ctx, const secret::String& refresh_token) {
  return SignIn(ctx, "/api/auth/tokens/refresh", api::Body::Members({{"refreshToken", refresh_token.Reveal()}}));
}

base::Error Client::Logout(const base::Context& ctx, const secret::String& refresh_token) {
  // An empty refresh token fails as a usage error before any request is made.
  if (refresh_token.IsEmpty()) {
    return errs::Usagef(
        "cannot end the session on the server: there is no refresh token (a personal access token has none); remove "
        "the local credentials only");
  }
  return CallNoAnswer(ctx, "POST", "/api/auth/logout", api::Body::Members({{"refreshToken", refresh_token.Reveal()}}));
}

base::Result<api::Identity> Client::Whoami(const base::Context& ctx, const api::CredentialKind& kind) {
  // A personal access token is identified through the current access token route; any other kind
  // through the profile.
  const std::string path = kind == api::kCredentialKindPAT ? "/api/profile/access-tokens/current" : "/api/profile";
  wire::WhoAmIAnswer answer;
  if (base::Error err = CallJSON(ctx, "GET", path, std::nullopt, answer)) return err;
  // A successful call with no username is still treated as a failure.
  if (answer.Username.empty()) {
    return base::Error::New("the server did not say whose credential this is (no username in the answer)");
  }
  api::Identity id;
  id.Username = answer.Username;
  id.TokenName = answer.Name;
  id.Scopes = answer.Scopes;
  id.ExpiresAt = answer.ExpirationDate;
  // The text is kept only alongside a present date, so text without a parsed date is dropped.
  if (id.ExpiresAt) id.ExpiresAtText = answer.ExpirationText;
  id.HighImpact = answer.HighImpact;
  return id;
}

base::Result<std::string> Client::CurrentUsername(const base::Context& ctx) const {
  wire::AccessTokenWhoAmI answer;
  // Always asks the access token route, whatever credential is in use.
  if (base::Error err = CallJSON(ctx, "GET", "/api/profile/access-tokens/current", std::nullopt, answer)) return err;
  if (answer.Username.empty()) {
    return base::Error::New("the server did not say whose token this is (no username in the answer)");
  }
  return answer.Username;
}

// --- contents and usage ----------------------------------------------------

base::Result<std::vector<api::StorageItem>> Client::RepoContents(const base::Context& ctx, const std::string& repo,
                                                                 const std::string& path) {
  // An invalid route fails before any request is sent.
  auto route = RepoPath(repo, {"contents"});
  if (!route.ok()) return route.error();
  base::url::Values query;
  // The folder goes in the query, set even when it is empty.
  query.Set("path", path);
  auto body = CallRaw(ctx, "GET", *route, query);
  if (!body.ok()) return body.error();
  // The raw answer body is decoded as a list of items.
  return paging::DecodeSlice<api::StorageItem>(*body);
}

base::Result<std::vector<api::Usage>> Client::Usage(const base::Context& ctx) {
  auto body = CallRaw(ctx, "GET", "/api/usage");
  if (!body.ok()) return body.error();
  return paging::DecodeSlice<api::Usage>(*body);
}

}  // namespace tav::cloudapi
