// Repositories, deploy tokens and personal access tokens of the shared
// panel core.
#include "api/panelcore.h"
#include "api/panelcore_internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::api {
namespace {

// The answer of a repository read, create or update: the repository and
// the owner it names.
struct RepoAnswer {
  // Decoded from the same JSON object as the owner.
  RepoDetail Detail;
  std::string Owner;
};

// The value is decoded twice: once as a RepoDetail, then again for "owner". A detail error is
// returned before the owner is read.
base::Error FromJSON(const json::Value& value, RepoAnswer& out) {
  if (base::Error err = FromJSON(value, out.Detail)) return err;
  return json::ReadObject(value, "api.RepoAnswer", [&](const json::Object& o) { o.Get("owner", out.Owner); });
}

// The answer of a repository's settings route.
struct RepoSettings {
  // Every flag starts false before decoding; Private is read from the member named privateRepo.
  bool Private = false;
  bool Snapshots = false;
  bool Releases = false;
  bool AllowOverride = false;
  bool SecurityScanEnabled = false;
};

// Maps the settings answer's members onto the five flags.
base::Error FromJSON(const json::Value& value, RepoSettings& out) {
  return json::ReadObject(value, "api.RepoSettings", [&](const json::Object& o) {
    o.Get("privateRepo", out.Private);
    o.Get("snapshots", out.Snapshots);
    o.Get("releases", out.Releases);
    o.Get("allowOverride", out.AllowOverride);
    o.Get("securityScanEnabled", out.SecurityScanEnabled);
  });
}

// The edition with the owner a repository answer names, checked before it
// goes into a route; unchanged when the answer names none or the edition
// has no owners.
base::Result<PanelEdition> UnderAnsweredOwner(const PanelEdition& edition, const std::string& answered) {
  // Returns the edition unchanged when it has no owners or the answer names none.
  if (!edition.Owner || answered.empty()) return edition;
  // The owner comes from the server, so it is checked before it goes into a route.
  if (base::Error err = CheckOwner(answered)) {
    return base::Errorf("the server named the owner %q, which cannot be used in a route: %v", answered, err);
  }
  // A copy is changed, so the caller's edition keeps its own owner.
  PanelEdition owned = edition;
  owned.Owner = answered;
  return owned;
}

// Rereads the repository under the owner the server answered with. For example, an edition with
// owner "a" and an answer naming "b" calls GetRepo under "b".
base::Result<RepoDetail> ReadBack(const base::Context& ctx, const PanelEdition& edition, const std::string& owner,
                                  const std::string& name) {
  auto owned = UnderAnsweredOwner(edition, owner);
  if (!owned.ok()) return owned.error();
  return GetRepo(ctx, *owned, name);
}

}  // namespace

// --- repositories -----------------------------------------------------------

base::Seq<Repo> ListRepos(const base::Context& ctx, PanelEdition edition, const RepoFilter& filter,
                          const paging::Params& params) {
  // Only a non-empty type or q becomes a query value.
  base::url::Values fixed;
  if (!filter.Type.empty()) fixed.Set("type", filter.Type);
  if (!filter.Q.empty()) fixed.Set("q", filter.Q);
  // An edition without owners shows none, whatever a row names.
  std::function<void(Repo&)> adjust;
  // Set only for editions without owners; otherwise an empty function is passed and the rows keep
  // their Owner.
  if (!edition.Owner) adjust = [](Repo& repo) { repo.Owner.clear(); };
  return ListPages<Repo>(ctx, std::move(edition), std::string("/api/repos"), std::move(fixed), params,
                         std::move(adjust));
}

base::Result<RepoDetail> GetRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo) {
  // Both routes are built before any request, so a bad name fails without contacting the server.
  auto path = RepoRoute(edition, repo);
  if (!path.ok()) return path.error();
  auto settings_path = RepoRoute(edition, repo, {"settings"});
  if (!settings_path.ok()) return settings_path.error();

  auto answer = core::Exchange<RepoAnswer>(ctx, edition, "GET", path);
  if (!answer.ok()) return answer.error();
  RepoDetail detail;
  // With RepoAnswerHasSettings the whole decoded detail is kept. Otherwise only name, description,
  // type, disk usage and Private are copied, and the other setting fields stay at their defaults.
  if (edition.RepoAnswerHasSettings) {
    detail = std::move(answer->Detail);
  } else {
    detail.Name = std::move(answer->Detail.Name);
    detail.Description = std::move(answer->Detail.Description);
    detail.Type = std::move(answer->Detail.Type);
    detail.DiskUsage = answer->Detail.DiskUsage;
    detail.Private = answer->Detail.Private;
  }

  // The settings route is always read, and its answer overrides the setting fields.
  auto settings = core::Exchange<RepoSettings>(ctx, edition, "GET", settings_path);
  if (!settings.ok()) {
    auto api = errs::AsAPIError(settings.error());
    // A 403 still returns the detail, marked SettingsHidden. It keeps Private and whatever else
    // came from the main answer, and every other settings error fails the whole call.
    if (api && api->Status == 403) {
      detail.SettingsHidden = true;
      return detail;
    }
    return settings.error();
  }
  // Overwrites Private too, so when settings are visible the settings route decides it over the
  // main answer.
  detail.Private = settings->Private;
  detail.Snapshots = settings->Snapshots;
  detail.Releases = settings->Releases;
  detail.AllowOverride = settings->AllowOverride;
  detail.SecurityScanEnabled = settings->SecurityScanEnabled;
  return detail;
}

base::Result<RepoDetail> CreateRepo(const base::Context& ctx, const PanelEdition& edition, const RepoCreate& repo) {
  // The create answer is used only for the name and owner; the returned detail comes from
  // ReadBack.
  auto answer = core::Exchange<RepoAnswer>(ctx, edition, "POST", std::string("/api/repos"), Body::Of(repo));
  if (!answer.ok()) return answer.error();
  std::string name = answer->Detail.Name;
  // When the answer has no name, an edition that sets UnnamedRepoCreated fails with that text;
  // otherwise the requested name is used.
  if (name.empty()) {
    if (!edition.UnnamedRepoCreated.empty()) return base::Error::New(edition.UnnamedRepoCreated);
    name = repo.Name;
  }
  // If this read fails, the error wraps the cause and still states that the repository was
  // created.
  auto detail = ReadBack(ctx, edition, answer->Owner, name);
  if (!detail.ok()) {
    return base::Errorf("the repository %q was created, but reading its settings failed: %w", name, detail.error());
  }
  return detail;
}

base::Result<RepoDetail> UpdateRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                    const RepoUpdate& update) {
  // PATCH the repository with the update as the body.
  auto answer = core::Exchange<RepoAnswer>(ctx, edition, "PATCH", RepoRoute(edition, repo), Body::Of(update));
  if (!answer.ok()) return answer.error();
  // The answered name wins over the route name. For example, patching "old" with an answer naming
  // "new" reads back "new".
  const std::string name = answer->Detail.Name.empty() ? repo : answer->Detail.Name;
  auto detail = ReadBack(ctx, edition, answer->Owner, name);
  if (!detail.ok()) {
    return base::Errorf("the repository %q was updated, but reading it back failed: %w", name, detail.error());
  }
  return detail;
}

base::Error UpdateRepoSettings(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                               const RepoSettingsUpdate& update) {
  // Settings are written with PUT, and the answer is not read.
  return core::Send(ctx, edition, "PUT", RepoRoute(edition, repo, {"settings"}), Body::Of(update));
}

base::Error DeleteRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo) {
  // DELETE on the repository route itself, with no answer read.
  return core::Send(ctx, edition, "DELETE", RepoRoute(edition, repo));
}

// --- deploy tokens ----------------------------------------------------------

base::Seq<DeployToken> ListDeployTokens(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                        const paging::Params& params) {
  // Tokens are listed under the repository's deploy-tokens route.
  auto path = RepoRoute(edition, repo, {"deploy-tokens"});
  return ListPages<DeployToken>(ctx, std::move(edition), std::move(path), {}, params);
}

base::Result<Secret> CreateDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                       const DeployTokenCreate& token) {
  auto path = RepoRoute(edition, repo, {"deploy-tokens"});
  if (!path.ok()) return path.error();
  // Called directly rather than through Exchange, so that a failed decode and an empty token both
  // go to SecretAnswerFailure.
  auto answer = edition.Call(ctx, "POST", *path, {}, Body::Of(token), true);
  if (!answer.ok()) return answer.error();
  Secret created;
  base::Error decode = json::Unmarshal(answer->Body, created);
  // When SecretAnswerFailure returns no error, the call goes on with whatever decoded, even an
  // empty token.
  if (decode || created.Token.IsEmpty()) {
    if (base::Error err = edition.SecretAnswerFailure(SecretAnswer::kDeployTokenCreated, *path, repo, decode)) {
      return err;
    }
  }
  // The ID is set from the answer's Location, overriding any ID in the body.
  created.ID = DeployTokenIDFromLocation(answer->Location);
  return created;
}

base::Result<Secret> RotateDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                       const std::string& id) {
  // The token id sits between deploy-tokens and the rotate action.
  auto path = RepoRoute(edition, repo, {"deploy-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  auto answer = edition.Call(ctx, "POST", *path, {}, std::nullopt, true);
  if (!answer.ok()) return answer.error();
  // The answer is the new token alone, as a JSON string.
  auto value = json::Parse(answer->Body);
  // A parse failure becomes the decode error.
  base::Error decode = value.ok() ? base::Error() : value.error();
  // Only a JSON string or null passes; any other kind becomes an error naming it.
  if (!decode && value->kind() != json::Kind::kString && !value->IsNull()) {
    decode = base::Errorf("json: cannot unmarshal %s into a text", json::KindName(value->kind()));
  }
  // A decode error, or a String() with no value, leaves the token empty.
  std::string token = decode ? std::string() : value->String().value_or(std::string());
  // A decode error and an empty token take the same path as in CreateDeployToken.
  if (decode || token.empty()) {
    if (base::Error err = edition.SecretAnswerFailure(SecretAnswer::kDeployTokenRotated, *path, repo, decode)) {
      return err;
    }
  }
  Secret rotated;
  // As on create, the ID comes from Location, since the answer body holds only the token.
  rotated.ID = DeployTokenIDFromLocation(answer->Location);
  rotated.Token = secret::String(std::move(token));
  return rotated;
}

base::Error DeleteDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                              const std::string& id) {
  // DELETE on the token's own route; the answer is not read.
  return core::Send(ctx, edition, "DELETE", RepoRoute(edition, repo, {"deploy-tokens", id}));
}

// --- personal access tokens -------------------------------------------------

namespace {

// A create or rotate answer of a personal access token.
base::Result<AccessTokenCreated> TokenAnswer(const base::Context& ctx, const PanelEdition& edition, SecretAnswer what,
                                             const std::string& path, const std::optional<Body>& body) {
  // Always a POST; create passes a body and rotate passes none.
  auto answer = edition.Call(ctx, "POST", path, {}, body, true);
  if (!answer.ok()) return answer.error();
  AccessTokenCreated token;
  base::Error decode = json::Unmarshal(answer->Body, token);
  if (decode || token.Token.IsEmpty()) {
    // Access tokens belong to the profile, not a repository, so the repository argument is empty.
    if (base::Error err = edition.SecretAnswerFailure(what, path, std::string(), decode)) return err;
  }
  return token;
}

}  // namespace

base::Seq<AccessToken> ListAccessTokens(const base::Context& ctx, PanelEdition edition, const paging::Params& params) {
  // A fixed profile route, paged with no filter values.
  return ListPages<AccessToken>(ctx, std::move(edition), std::string("/api/profile/access-tokens"), {}, params);
}

base::Result<AccessTokenCreated> CreateAccessToken(const base::Context& ctx, const PanelEdition& edition,
                                                   const AccessTokenCreate& token) {
  // Created tokens are read by the same TokenAnswer that rotation uses.
  return TokenAnswer(ctx, edition, SecretAnswer::kAccessTokenCreated, "/api/profile/access-tokens", Body::Of(token));
}

base::Result<AccessTokenCreated> RotateAccessToken(const base::Context& ctx, const PanelEdition& edition,
                                                   const std::string& id) {
  // The id goes through JoinPath as a segment, and a route error is returned before any request.
  auto path = JoinPath({"api", "profile", "access-tokens", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  return TokenAnswer(ctx, edition, SecretAnswer::kAccessTokenRotated, *path, std::nullopt);
}

base::Error RevokeAccessToken(const base::Context& ctx, const PanelEdition& edition, const std::string& id) {
  // Revoke is a DELETE on the token's route; the answer is not read.
  return core::Send(ctx, edition, "DELETE", JoinPath({"api", "profile", "access-tokens", id}));
}

}  // namespace tav::api
