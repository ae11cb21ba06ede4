// Sign-in, identity, repositories, contents, usage and tokens of the Tavrin
// Cloud client.
#include "api/cloudapi/internal.h"
#include "api/cloudapi/wire.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::cloudapi {
namespace {

api::Repo ToRepo(const wire::RepoListInfo& info) {
  api::Repo repo;
  repo.Owner = info.Owner;
  repo.Name = info.Name;
  repo.Description = info.Description.value_or(std::string());
  repo.Type = info.Type;
  repo.Private = info.Private;
  repo.DiskUsage = info.DiskUsage;
  repo.CreatedAt = info.CreatedAt;
  return repo;
}

api::DeployToken ToDeployToken(const wire::DeployTokenItem& item) {
  api::DeployToken token;
  token.ID = item.ID;
  token.Name = item.Name;
  token.Username = item.Username;
  token.ReadOnly = item.ReadOnly;
  token.CreatedAt = item.CreatedAt;
  token.ExpirationDate = item.ExpirationDate;
  return token;
}

// The owner a repository answer names, checked before it goes into a route;
// the client's owner when the answer names none.
base::Result<std::string> AnsweredOwner(const std::string& answered, const std::string& fallback) {
  if (answered.empty()) return fallback;
  if (base::Error err = api::CheckOwner(answered)) {
    return base::Errorf("the server named the owner %q, which cannot be used in a route: %v", answered, err);
  }
  return answered;
}

}  // namespace

// --- sign-in and identity ---------------------------------------------------

base::Result<api::Tokens> Client::SignIn(const base::Context& ctx, const std::string& path,
                                         const api::Body& body) const {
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
  auto body = api::Body::Members({{"password", password.Reveal()}, {"usernameOrEmail", user}});
  auto tokens = SignIn(ctx, "/api/auth/login", body);
  if (tokens.ok()) return tokens;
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
  if (refresh_token.IsEmpty()) {
    return errs::Usagef(
        "cannot end the session on the server: there is no refresh token (a personal access token has none); remove "
        "the local credentials only");
  }
  return CallNoAnswer(ctx, "POST", "/api/auth/logout", api::Body::Members({{"refreshToken", refresh_token.Reveal()}}));
}

base::Result<api::Identity> Client::Whoami(const base::Context& ctx, const api::CredentialKind& kind) {
  const std::string path = kind == api::kCredentialKindPAT ? "/api/profile/access-tokens/current" : "/api/profile";
  wire::WhoAmIAnswer answer;
  if (base::Error err = CallJSON(ctx, "GET", path, std::nullopt, answer)) return err;
  if (answer.Username.empty()) {
    return base::Error::New("the server did not say whose credential this is (no username in the answer)");
  }
  api::Identity id;
  id.Username = answer.Username;
  id.TokenName = answer.Name;
  id.Scopes = answer.Scopes;
  id.ExpiresAt = answer.ExpirationDate;
  id.HighImpact = answer.HighImpact;
  return id;
}

base::Result<std::string> Client::CurrentUsername(const base::Context& ctx) const {
  wire::AccessTokenWhoAmI answer;
  if (base::Error err = CallJSON(ctx, "GET", "/api/profile/access-tokens/current", std::nullopt, answer)) return err;
  if (answer.Username.empty()) {
    return base::Error::New("the server did not say whose token this is (no username in the answer)");
  }
  return answer.Username;
}

// --- repositories -----------------------------------------------------------

base::Seq<api::Repo> Client::ListRepos(const base::Context& ctx, const api::RepoFilter& filter,
                                       const paging::Params& params) {
  base::url::Values fixed;
  if (!filter.Type.empty()) fixed.Set("type", filter.Type);
  if (!filter.Q.empty()) fixed.Set("q", filter.Q);
  return List<wire::RepoListInfo, api::Repo>(ctx, std::string("/api/repos"), std::move(fixed), params, ToRepo);
}

base::Result<api::RepoDetail> Client::ReadRepo(const base::Context& ctx, const std::string& owner,
                                               const std::string& name) const {
  auto path = OwnerRepoPath(owner, name);
  if (!path.ok()) return path.error();
  auto settings_path = OwnerRepoPath(owner, name, {"settings"});
  if (!settings_path.ok()) return settings_path.error();

  wire::RepoListInfo info;
  if (base::Error err = CallJSON(ctx, "GET", *path, std::nullopt, info)) return err;
  api::RepoDetail detail;
  detail.Name = info.Name;
  detail.Description = info.Description.value_or(std::string());
  detail.Type = info.Type;
  detail.DiskUsage = info.DiskUsage;
  detail.Private = info.Private;

  wire::RepoSettingsInfo settings;
  if (base::Error err = CallJSON(ctx, "GET", *settings_path, std::nullopt, settings)) {
    auto api = errs::AsAPIError(err);
    if (api && api->Status == 403) {
      detail.SettingsHidden = true;
      return detail;
    }
    return err;
  }
  detail.Private = settings.Private;
  detail.Snapshots = settings.Snapshots.value_or(false);
  detail.Releases = settings.Releases.value_or(false);
  detail.AllowOverride = settings.AllowOverride.value_or(false);
  detail.SecurityScanEnabled = settings.SecurityScanEnabled.value_or(false);
  return detail;
}

base::Result<api::RepoDetail> Client::GetRepo(const base::Context& ctx, const std::string& repo) {
  return ReadRepo(ctx, owner_, repo);
}

base::Result<api::RepoDetail> Client::CreateRepo(const base::Context& ctx, const api::RepoCreate& repo) {
  wire::RepoListInfo info;
  if (base::Error err = CallJSON(ctx, "POST", "/api/repos", api::Body::Of(repo), info)) return err;
  if (info.Name.empty()) {
    return base::Error::New(
        "the repository was created, but the server's answer did not name it; list your repositories to check");
  }
  auto owner = AnsweredOwner(info.Owner, owner_);
  base::Result<api::RepoDetail> detail = owner.ok() ? ReadRepo(ctx, *owner, info.Name) : owner.error();
  if (!detail.ok()) {
    return base::Errorf("the repository %q was created, but reading its settings failed: %w", info.Name,
                        detail.error());
  }
  return detail;
}

base::Result<api::RepoDetail> Client::UpdateRepo(const base::Context& ctx, const std::string& repo,
                                                 const api::RepoUpdate& update) {
  auto path = RepoPath(repo);
  if (!path.ok()) return path.error();
  wire::RepoListInfo info;
  if (base::Error err = CallJSON(ctx, "PATCH", *path, api::Body::Of(update), info)) return err;
  const std::string name = info.Name.empty() ? repo : info.Name;
  auto owner = AnsweredOwner(info.Owner, owner_);
  base::Result<api::RepoDetail> detail = owner.ok() ? ReadRepo(ctx, *owner, name) : owner.error();
  if (!detail.ok()) {
    return base::Errorf("the repository %q was updated, but reading it back failed: %w", name, detail.error());
  }
  return detail;
}

base::Error Client::UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                       const api::RepoSettingsUpdate& update) {
  auto path = RepoPath(repo, {"settings"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PUT", *path, api::Body::Of(update));
}

base::Error Client::DeleteRepo(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo);
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

base::Result<std::vector<api::StorageItem>> Client::RepoContents(const base::Context& ctx, const std::string& repo,
                                                                 const std::string& path) {
  auto route = RepoPath(repo, {"contents"});
  if (!route.ok()) return route.error();
  base::url::Values query;
  query.Set("path", path);
  auto body = CallRaw(ctx, "GET", *route, query);
  if (!body.ok()) return body.error();
  return paging::DecodeSlice<api::StorageItem>(*body);
}

base::Result<std::vector<api::Usage>> Client::Usage(const base::Context& ctx) {
  auto body = CallRaw(ctx, "GET", "/api/usage");
  if (!body.ok()) return body.error();
  return paging::DecodeSlice<api::Usage>(*body);
}

// --- deploy tokens ----------------------------------------------------------

base::Seq<api::DeployToken> Client::ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                                     const paging::Params& params) {
  return List<wire::DeployTokenItem, api::DeployToken>(ctx, RepoPath(repo, {"deploy-tokens"}), {}, params,
                                                       ToDeployToken);
}

base::Result<api::Secret> Client::CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                                    const api::DeployTokenCreate& token) {
  auto path = RepoPath(repo, {"deploy-tokens"});
  if (!path.ok()) return path.error();
  auto answer = Call(ctx, "POST", *path, {}, api::Body::Of(token), true);
  if (!answer.ok()) return answer.error();
  api::Secret created;
  if (base::Error err = DecodeAnswer(answer->Body, created)) return err;
  created.ID = api::DeployTokenIDFromLocation(answer->Header.Get("Location"));
  return created;
}

base::Result<api::Secret> Client::RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                                    const std::string& id) {
  auto path = RepoPath(repo, {"deploy-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  auto answer = Call(ctx, "POST", *path, {}, std::nullopt, true);
  if (!answer.ok()) return answer.error();
  auto value = paging::Parse(answer->Body);
  if (!value.ok()) return NotExpectedJSON(value.error());
  if (value->kind() != paging::Kind::kString && !value->IsNull()) {
    return NotExpectedJSON(base::Errorf("json: cannot unmarshal %s into a text", paging::KindName(value->kind())));
  }
  std::string token = value->String().value_or(std::string());
  if (token.empty()) {
    return base::Error::New(
        "the server answered the rotation without a new token; the old one may already be invalid, so list the tokens "
        "and create a new one if needed");
  }
  api::Secret rotated;
  rotated.ID = api::DeployTokenIDFromLocation(answer->Header.Get("Location"));
  rotated.Token = secret::String(std::move(token));
  return rotated;
}

base::Error Client::DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = RepoPath(repo, {"deploy-tokens", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

// --- personal access tokens -------------------------------------------------

base::Seq<api::AccessToken> Client::ListAccessTokens(const base::Context& ctx, const paging::Params& params) {
  return List<api::AccessToken>(ctx, std::string("/api/profile/access-tokens"), {}, params);
}

base::Result<api::AccessTokenCreated> Client::CreateAccessToken(const base::Context& ctx,
                                                                const api::AccessTokenCreate& token) {
  api::AccessTokenCreated created;
  if (base::Error err = CallJSON(ctx, "POST", "/api/profile/access-tokens", api::Body::Of(token), created)) {
    return err;
  }
  if (created.Token.IsEmpty()) {
    return base::Error::New(
        "the server answered the token create without a token; the token may exist, so run `tav token list` before "
        "you create another");
  }
  return created;
}

base::Result<api::AccessTokenCreated> Client::RotateAccessToken(const base::Context& ctx, const std::string& id) {
  auto path = api::JoinPath({"api", "profile", "access-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  api::AccessTokenCreated rotated;
  if (base::Error err = CallJSON(ctx, "POST", *path, std::nullopt, rotated)) return err;
  if (rotated.Token.IsEmpty()) {
    return base::Error::New(
        "the server answered the token rotate without a token; the old secret no longer works, so run `tav token "
        "list` to find the token and create a new one if it is gone");
  }
  return rotated;
}

base::Error Client::RevokeAccessToken(const base::Context& ctx, const std::string& id) {
  auto path = api::JoinPath({"api", "profile", "access-tokens", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

}  // namespace tav::cloudapi
