// Sign-in, identity, repositories, contents, usage and tokens of the Tavrin
// OS client.
#include "api/osapi/internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::osapi {
namespace {

struct WhoAmIAnswer {
  std::string Username;
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpirationDate;
  std::optional<bool> HighImpact;
};

base::Error FromJSON(const paging::Value& value, WhoAmIAnswer& out) {
  return paging::ReadObject(value, "osapi.whoAmIAnswer", [&](const paging::Object& o) {
    o.Get("username", out.Username);
    o.Get("name", out.Name);
    o.Get("scopes", out.Scopes);
    o.Get("expirationDate", out.ExpirationDate);
    o.Get("highImpact", out.HighImpact);
  });
}

struct RepoSettings {
  bool Private = false;
  bool Snapshots = false;
  bool Releases = false;
  bool AllowOverride = false;
  bool SecurityScanEnabled = false;
};

base::Error FromJSON(const paging::Value& value, RepoSettings& out) {
  return paging::ReadObject(value, "osapi.repoSettings", [&](const paging::Object& o) {
    o.Get("privateRepo", out.Private);
    o.Get("snapshots", out.Snapshots);
    o.Get("releases", out.Releases);
    o.Get("allowOverride", out.AllowOverride);
    o.Get("securityScanEnabled", out.SecurityScanEnabled);
  });
}

struct RepoItem {
  std::string Name;
  std::string Description;
  api::RepoType Type;
  bool Private = false;
  int64_t DiskUsage = 0;
  base::Time CreatedAt;
};

base::Error FromJSON(const paging::Value& value, RepoItem& out) {
  return paging::ReadObject(value, "osapi.repoItem", [&](const paging::Object& o) {
    o.Get("name", out.Name);
    o.Get("description", out.Description);
    o.Get("type", out.Type);
    o.Get("privateRepo", out.Private);
    o.Get("diskUsage", out.DiskUsage);
    o.Get("createdAt", out.CreatedAt);
  });
}

api::Repo ToRepo(const RepoItem& item) {
  api::Repo repo;
  repo.Name = item.Name;
  repo.Description = item.Description;
  repo.Type = item.Type;
  repo.Private = item.Private;
  repo.DiskUsage = item.DiskUsage;
  repo.CreatedAt = item.CreatedAt;
  return repo;
}

api::Body RefreshForm(const secret::String& refresh_token) {
  return api::Body::Members({{"refreshToken", refresh_token.Reveal()}});
}

base::Result<std::string> RepoPath(const std::string& repo, std::vector<std::string> rest = {}) {
  std::vector<std::string> segments{"api", "repos", repo};
  segments.insert(segments.end(), rest.begin(), rest.end());
  return api::JoinPath(segments);
}

}  // namespace

// --- sign-in and identity ---------------------------------------------------

base::Result<api::Tokens> Client::SignIn(const base::Context& ctx, const std::string& path,
                                         const api::Body& body) const {
  // A failed envelope is an error of CallHeader already; the sign-in routes
  // carry no credential, so the error tells of none.
  auto answer = CallHeader(ctx, "POST", path, {}, body);
  if (!answer.ok()) return errs::WithCredential(answer.error(), errs::CredentialFacts{});
  std::optional<std::string> payload = answer->Body;
  if (auto env = ReadEnvelope(answer->Body)) payload = env->Data;
  api::Tokens tokens;
  if (!payload || base::TrimSpace(*payload).empty() || paging::Unmarshal(*payload, tokens)) {
    return base::Error::New(
        "the server's login answer could not be read; check that api_url points at a Tavrin panel (tav profile "
        "doctor)");
  }
  if (tokens.Token.IsEmpty() || tokens.RefreshToken.IsEmpty()) {
    return base::Error::New(
        "the server's login answer has no token; check that api_url points at a Tavrin panel (tav profile doctor)");
  }
  return tokens;
}

base::Result<api::Tokens> Client::Login(const base::Context& ctx, const std::string& user,
                                        const secret::String& password) {
  auto body = api::Body::Members({{"username", user}, {"password", password.Reveal()}});
  return SignIn(ctx, "/api/auth/login", body);
}

base::Result<api::Tokens> Client::Refresh(const base::Context& ctx, const secret::String& refresh_token) {
  return SignIn(ctx, "/api/auth/tokens/refresh", RefreshForm(refresh_token));
}

base::Error Client::Logout(const base::Context& ctx, const secret::String& refresh_token) {
  if (refresh_token.IsEmpty()) {
    return errs::Usagef(
        "there is no refresh token to log out; a personal access token has no server session, remove the local "
        "credentials only");
  }
  return SendNoAnswer(ctx, "POST", "/api/auth/logout", RefreshForm(refresh_token));
}

base::Result<api::Identity> Client::Whoami(const base::Context& ctx, const api::CredentialKind& kind) {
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
  id.HighImpact = answer.HighImpact;
  return id;
}

// --- repositories -----------------------------------------------------------

base::Seq<api::Repo> Client::ListRepos(const base::Context& ctx, const api::RepoFilter& filter,
                                       const paging::Params& params) {
  base::url::Values fixed;
  if (!filter.Type.empty()) fixed.Set("type", filter.Type);
  if (!filter.Q.empty()) fixed.Set("q", filter.Q);
  return List<RepoItem, api::Repo>(ctx, std::string("/api/repos"), std::move(fixed), params, ToRepo);
}

base::Result<api::RepoDetail> Client::GetRepo(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo);
  if (!path.ok()) return path.error();
  auto settings_path = RepoPath(repo, {"settings"});
  if (!settings_path.ok()) return settings_path.error();
  api::RepoDetail detail;
  if (base::Error err = GetJSON(ctx, *path, {}, detail)) return err;
  RepoSettings settings;
  if (base::Error err = GetJSON(ctx, *settings_path, {}, settings)) {
    auto api = errs::AsAPIError(err);
    if (api && api->Status == 403) {
      detail.SettingsHidden = true;
      return detail;
    }
    return err;
  }
  detail.Private = settings.Private;
  detail.Snapshots = settings.Snapshots;
  detail.Releases = settings.Releases;
  detail.AllowOverride = settings.AllowOverride;
  detail.SecurityScanEnabled = settings.SecurityScanEnabled;
  return detail;
}

base::Result<api::RepoDetail> Client::CreateRepo(const base::Context& ctx, const api::RepoCreate& repo) {
  api::RepoDetail answer;
  if (base::Error err = SendJSON(ctx, "POST", "/api/repos", api::Body::Of(repo), &answer)) return err;
  const std::string name = answer.Name.empty() ? repo.Name : answer.Name;
  auto detail = GetRepo(ctx, name);
  if (!detail.ok()) {
    return base::Errorf("the repository %q was created, but reading its settings failed: %w", name, detail.error());
  }
  return detail;
}

base::Result<api::RepoDetail> Client::UpdateRepo(const base::Context& ctx, const std::string& repo,
                                                 const api::RepoUpdate& update) {
  auto path = RepoPath(repo);
  if (!path.ok()) return path.error();
  api::RepoDetail answer;
  if (base::Error err = SendJSON(ctx, "PATCH", *path, api::Body::Of(update), &answer)) return err;
  const std::string name = answer.Name.empty() ? repo : answer.Name;
  auto detail = GetRepo(ctx, name);
  if (!detail.ok()) {
    return base::Errorf("the repository %q was updated, but reading it back failed: %w", name, detail.error());
  }
  return detail;
}

base::Error Client::UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                       const api::RepoSettingsUpdate& update) {
  auto path = RepoPath(repo, {"settings"});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "PUT", *path, api::Body::Of(update));
}

base::Error Client::DeleteRepo(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo);
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

base::Result<std::vector<api::StorageItem>> Client::RepoContents(const base::Context& ctx, const std::string& repo,
                                                                 const std::string& path) {
  auto route = RepoPath(repo, {"contents"});
  if (!route.ok()) return route.error();
  base::url::Values query;
  query.Set("path", path);
  auto answer = CallHeader(ctx, "GET", *route, query);
  if (!answer.ok()) return answer.error();
  auto value = paging::Parse(answer->Body);
  base::Error err = value.ok() ? base::Error() : value.error();
  std::vector<api::StorageItem> items;
  if (!err && value->kind() != paging::Kind::kArray) {
    err = base::Errorf("json: cannot unmarshal %s into a list", paging::KindName(value->kind()));
  }
  if (!err) err = paging::FromJSON(*value, items);
  if (err) return base::Errorf("GET %s: decoding the answer: %w", *route, err);
  return items;
}

base::Result<std::vector<api::Usage>> Client::Usage(const base::Context& ctx) {
  const std::string path = "/api/usage";
  auto answer = CallHeader(ctx, "GET", path);
  if (!answer.ok()) return answer.error();
  auto rows = paging::DecodeSlice<api::Usage>(answer->Body);
  if (!rows.ok()) return base::Errorf("GET %s: %w", path, rows.error());
  return rows;
}

// --- personal access tokens -------------------------------------------------

base::Seq<api::AccessToken> Client::ListAccessTokens(const base::Context& ctx, const paging::Params& params) {
  return List<api::AccessToken>(ctx, std::string("/api/profile/access-tokens"), {}, params);
}

base::Result<api::AccessTokenCreated> Client::CreateAccessToken(const base::Context& ctx,
                                                                const api::AccessTokenCreate& token) {
  const std::string path = "/api/profile/access-tokens";
  auto answer = CallHeader(ctx, "POST", path, {}, api::Body::Of(token));
  if (!answer.ok()) return answer.error();
  api::AccessTokenCreated created;
  if (base::Error err = paging::Unmarshal(answer->Body, created)) {
    return base::Errorf(
        "POST %s: decoding the answer (the token may exist, so run `tav token list` before you create another): %w",
        path, err);
  }
  if (created.Token.IsEmpty()) {
    return base::Errorf(
        "POST %s: the answer has no token; the token may exist, so run `tav token list` before you create another",
        path);
  }
  return created;
}

base::Result<api::AccessTokenCreated> Client::RotateAccessToken(const base::Context& ctx, const std::string& id) {
  auto path = api::JoinPath({"api", "profile", "access-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  auto answer = CallHeader(ctx, "POST", *path);
  if (!answer.ok()) return answer.error();
  api::AccessTokenCreated rotated;
  if (base::Error err = paging::Unmarshal(answer->Body, rotated)) {
    return base::Errorf(
        "POST %s: decoding the answer (the old secret no longer works; run `tav token list` to find the token): %w",
        *path, err);
  }
  if (rotated.Token.IsEmpty()) {
    return base::Errorf(
        "POST %s: the answer has no token; the old secret no longer works, so run `tav token list` to find the token "
        "and create a new one if it is gone",
        *path);
  }
  return rotated;
}

base::Error Client::RevokeAccessToken(const base::Context& ctx, const std::string& id) {
  auto path = api::JoinPath({"api", "profile", "access-tokens", id});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

// --- deploy tokens ----------------------------------------------------------

base::Seq<api::DeployToken> Client::ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                                     const paging::Params& params) {
  return List<api::DeployToken>(ctx, RepoPath(repo, {"deploy-tokens"}), {}, params);
}

base::Result<api::Secret> Client::CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                                    const api::DeployTokenCreate& token) {
  auto path = RepoPath(repo, {"deploy-tokens"});
  if (!path.ok()) return path.error();
  auto answer = CallHeader(ctx, "POST", *path, {}, api::Body::Of(token));
  if (!answer.ok()) return answer.error();
  api::Secret created;
  if (paging::Unmarshal(answer->Body, created) || created.Token.IsEmpty()) {
    return base::Errorf(
        "POST %s: the answer has no token; the deploy token may exist, so run `tav token list --repo %s` before you "
        "create another",
        *path, repo);
  }
  created.ID = api::DeployTokenIDFromLocation(answer->Header.Get("Location"));
  return created;
}

base::Result<api::Secret> Client::RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                                    const std::string& id) {
  auto path = RepoPath(repo, {"deploy-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  auto answer = CallHeader(ctx, "POST", *path);
  if (!answer.ok()) return answer.error();
  auto value = paging::Parse(answer->Body);
  std::optional<std::string> token = value.ok() ? value->String() : std::nullopt;
  if (!token || token->empty()) {
    return base::Errorf(
        "POST %s: the answer has no token; the old secret may no longer work, so list the tokens and create a new "
        "one if needed",
        *path);
  }
  api::Secret rotated;
  rotated.ID = api::DeployTokenIDFromLocation(answer->Header.Get("Location"));
  rotated.Token = secret::String(std::move(*token));
  return rotated;
}

base::Error Client::DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = RepoPath(repo, {"deploy-tokens", id});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

}  // namespace tav::osapi
