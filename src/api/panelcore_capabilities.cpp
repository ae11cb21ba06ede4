// Scans, retention, Docker cleanup and Maven signing of the shared panel
// core.
#include "api/panelcore.h"
#include "api/panelcore_internal.h"
#include "api/segments.h"

namespace tav::api {
namespace {

// The route of one version of an artifact, then last.
base::Result<std::string> VersionRoute(const PanelEdition& edition, const ArtifactRef& artifact,
                                       const std::string& last) {
  // The segments after the repository start empty and gain "scopes" and the scope only for a
  // scoped artifact. For example, Scope "s", Artifact "a", Version "1" and last "scan" give
  // scopes, s, artifacts, a, versions, 1, scan, while an empty Scope gives artifacts, a, versions,
  // 1, scan.
  std::vector<std::string> rest;
  if (!artifact.Scope.empty()) rest = {"scopes", artifact.Scope};
  return RepoRoute(edition, artifact.Repo,
                   core::Concat(std::move(rest), {"artifacts", artifact.Artifact, "versions", artifact.Version, last}));
}

// Puts "retention-policy" before rest. The default empty rest ends the route at the policy itself,
// which the get and update calls read and write.
base::Result<std::string> RetentionRoute(const PanelEdition& edition, const std::string& repo,
                                         const std::vector<std::string>& rest = {}) {
  return RepoRoute(edition, repo, core::Concat({"retention-policy"}, rest));
}

// Puts "docker" before rest. There is no default, so each caller names the subroute it needs, such
// as cleanup-policy or orphan-layers.
base::Result<std::string> DockerRoute(const PanelEdition& edition, const std::string& repo,
                                      const std::vector<std::string>& rest) {
  return RepoRoute(edition, repo, core::Concat({"docker"}, rest));
}

// /api/mvn/key-stores, the owner segment when the edition has one, the
// repository and rest. The owner goes in unchecked: an unknown owner is
// refused as an empty segment.
base::Result<std::string> KeyStoreRoute(const PanelEdition& edition, const std::string& repo,
                                        const std::vector<std::string>& rest = {}) {
  // Built with JoinPath rather than RepoRoute, because the key-store prefix comes before the owner
  // and repository. For example, owner "o", repo "r" and rest {"public-keys"} give api, mvn,
  // key-stores, o, r, public-keys; with no owner they give api, mvn, key-stores, r, public-keys.
  std::vector<std::string> segments{"api", "mvn", "key-stores"};
  if (edition.Owner) segments.push_back(*edition.Owner);
  segments.push_back(repo);
  return JoinPath(core::Concat(std::move(segments), rest));
}

}  // namespace

// --- scans ------------------------------------------------------------------

base::Result<std::string> TriggerScan(const base::Context& ctx, const PanelEdition& edition,
                                      const ArtifactRef& artifact) {
  // A route that cannot be built is returned before any request is made.
  auto path = VersionRoute(edition, artifact, "scan");
  if (!path.ok()) return path.error();
  // Sent with no body, and the answer body is never decoded here. The scan identifier is taken
  // only from the answer's Location.
  auto answer = edition.Call(ctx, "POST", *path, {}, std::nullopt, false);
  if (!answer.ok()) return answer.error();
  return ScanIDFromLocation(answer->Location);
}

base::Result<ScanOverview> ReadScanOverview(const base::Context& ctx, const PanelEdition& edition,
                                            const ArtifactRef& artifact) {
  // The route goes to Exchange as an unchecked Result; Exchange returns a route error before
  // calling the edition.
  return core::Exchange<ScanOverview>(ctx, edition, "GET", VersionRoute(edition, artifact, "scan-overview"));
}

base::Seq<Scan> ListScans(const base::Context& ctx, PanelEdition edition, const ArtifactRef& artifact,
                          const paging::Params& params) {
  // The route Result is passed to ListPages even when it failed. The edition was taken by value so
  // it can be moved in.
  auto path = VersionRoute(edition, artifact, "scans");
  return ListPages<Scan>(ctx, std::move(edition), std::move(path), {}, params);
}

base::Result<Scan> GetScan(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                           const std::string& scan_id) {
  // Unlike the version routes, a single scan is addressed by repository and scan id alone, with no
  // artifact or version segments.
  return core::Exchange<Scan>(ctx, edition, "GET", RepoRoute(edition, repo, {"scans", scan_id}));
}

base::Seq<Finding> ScanFindings(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                const std::string& scan_id, const paging::Params& params) {
  // The findings of one scan, paged through ListPages under the repository's scans route.
  auto path = RepoRoute(edition, repo, {"scans", scan_id, "findings"});
  return ListPages<Finding>(ctx, std::move(edition), std::move(path), {}, params);
}

base::Seq<Scan> ListAllScans(const base::Context& ctx, PanelEdition edition, const ScanFilter& filter,
                             const paging::Params& params) {
  // Only non-empty filter fields become fixed query values. For example, Severity "high" with Type
  // and RepoName empty sends only severity=high, next to the paging params.
  base::url::Values fixed;
  if (!filter.Severity.empty()) fixed.Set("severity", filter.Severity);
  if (!filter.Type.empty()) fixed.Set("repoType", filter.Type);
  if (!filter.RepoName.empty()) fixed.Set("repoName", filter.RepoName);
  // A fixed route that is not under a repository, so no owner segment is added.
  return ListPages<Scan>(ctx, std::move(edition), std::string("/api/security/scans"), std::move(fixed), params);
}

// --- retention --------------------------------------------------------------

base::Result<RetentionPolicy> GetRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                 const std::string& repo) {
  // The default empty rest makes this the policy route itself.
  return core::Exchange<RetentionPolicy>(ctx, edition, "GET", RetentionRoute(edition, repo));
}

base::Result<RetentionPolicy> UpdateRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                    const std::string& repo, const RetentionPolicyForm& form) {
  // PUT sends the whole form as the body, and the answer is decoded as the resulting policy.
  return core::Exchange<RetentionPolicy>(ctx, edition, "PUT", RetentionRoute(edition, repo), Body::Of(form));
}

base::Result<RetentionPolicy> SetRetentionPolicyEnabled(const base::Context& ctx, const PanelEdition& edition,
                                                        const std::string& repo, bool enabled) {
  // PATCH on the status subroute with only {"enabled": enabled} as the body, so the rest of the
  // policy is not sent.
  return core::Exchange<RetentionPolicy>(ctx, edition, "PATCH", RetentionRoute(edition, repo, {"status"}),
                                         core::Enabled(enabled));
}

base::Error RunRetentionPolicy(const base::Context& ctx, const PanelEdition& edition, const std::string& repo) {
  // The answer is not read; only the outcome is returned as an error.
  return core::Send(ctx, edition, "POST", RetentionRoute(edition, repo, {"actions", "run"}));
}

base::Result<RetentionPreview> PreviewRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                      const std::string& repo, const RetentionPolicyForm& form) {
  // Posts a candidate form to the preview action, rather than a request with no body, and decodes
  // a RetentionPreview instead of a policy.
  return core::Exchange<RetentionPreview>(ctx, edition, "POST", RetentionRoute(edition, repo, {"actions", "preview"}),
                                          Body::Of(form));
}

base::Seq<RetentionRun> ListRetentionRuns(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                          const paging::Params& params) {
  // Past runs of the policy, paged like the other lists.
  auto path = RetentionRoute(edition, repo, {"runs"});
  return ListPages<RetentionRun>(ctx, std::move(edition), std::move(path), {}, params);
}

// --- Docker cleanup ---------------------------------------------------------

base::Result<CleanupPolicy> GetCleanupPolicy(const base::Context& ctx, const PanelEdition& edition,
                                             const std::string& repo) {
  // Cleanup routes sit under docker/cleanup-policy, matching the retention routes in shape.
  return core::Exchange<CleanupPolicy>(ctx, edition, "GET", DockerRoute(edition, repo, {"cleanup-policy"}));
}

base::Result<CleanupPolicy> UpdateCleanupPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                const std::string& repo, const CleanupPolicyForm& form) {
  // PUT with the whole form as the body.
  return core::Exchange<CleanupPolicy>(ctx, edition, "PUT", DockerRoute(edition, repo, {"cleanup-policy"}),
                                       Body::Of(form));
}

base::Result<CleanupPolicy> SetCleanupPolicyEnabled(const base::Context& ctx, const PanelEdition& edition,
                                                    const std::string& repo, bool enabled) {
  // PATCH on cleanup-policy/status with {"enabled": enabled} as the only body.
  return core::Exchange<CleanupPolicy>(ctx, edition, "PATCH", DockerRoute(edition, repo, {"cleanup-policy", "status"}),
                                       core::Enabled(enabled));
}

base::Error RunCleanupPolicy(const base::Context& ctx, const PanelEdition& edition, const std::string& repo) {
  // Runs the policy; the answer is not read.
  return core::Send(ctx, edition, "POST", DockerRoute(edition, repo, {"cleanup-policy", "actions", "run"}));
}

base::Result<UntaggedCleanup> DeleteUntaggedManifests(const base::Context& ctx, const PanelEdition& edition,
                                                      const std::string& repo) {
  // Unlike DeleteOrphanLayers, this DELETE answer is decoded, here as an UntaggedCleanup.
  return core::Exchange<UntaggedCleanup>(ctx, edition, "DELETE", DockerRoute(edition, repo, {"untagged-manifests"}));
}

base::Error DeleteOrphanLayers(const base::Context& ctx, const PanelEdition& edition, const std::string& repo) {
  // Its answer is not read, so only an error comes back.
  return core::Send(ctx, edition, "DELETE", DockerRoute(edition, repo, {"orphan-layers"}));
}

// --- Maven signing ----------------------------------------------------------

base::Result<std::vector<AllowedKeyServer>> AllowedKeyServers(const base::Context& ctx, const PanelEdition& edition) {
  // A fixed route outside any repository, so the edition's owner plays no part.
  const std::string path = "/api/mvn/allowed-key-servers";
  // Decoded by hand instead of through Exchange, so that a top-level value other than a list is
  // reported as its own error.
  auto answer = edition.Call(ctx, "GET", path, {}, std::nullopt, true);
  if (!answer.ok()) return answer.error();
  auto value = json::Parse(answer->Body);
  base::Error err = value.ok() ? base::Error() : value.error();
  // An array or null passes this check. Any other kind, such as an object, becomes an error that
  // names its kind.
  if (!err && value->kind() != json::Kind::kArray && !value->IsNull()) {
    err = base::Errorf("json: cannot unmarshal %s into a list", json::KindName(value->kind()));
  }
  std::vector<AllowedKeyServer> servers;
  // Elements are decoded only when parsing and the kind check both succeeded.
  if (!err) err = json::FromJSON(*value, servers);
  // Parse, kind and element errors are all reported through AnswerDecodeFailure with the method
  // and route, the same way Exchange reports a failed decode.
  if (err) return edition.AnswerDecodeFailure("GET", path, err);
  return servers;
}

base::Seq<KeyStore> ListKeyStores(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                  const paging::Params& params) {
  // With no rest, the route ends at the repository: api, mvn, key-stores, then the owner when the
  // edition has one, then repo.
  auto path = KeyStoreRoute(edition, repo);
  return ListPages<KeyStore>(ctx, std::move(edition), std::move(path), {}, params);
}

base::Result<KeyStore> AddKeyStore(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                   const std::string& allowed_key_server_id) {
  // The body is an object with the single member allowedKeyserverId.
  return core::Exchange<KeyStore>(ctx, edition, "POST", KeyStoreRoute(edition, repo),
                                  Body::Members({{"allowedKeyserverId", allowed_key_server_id}}));
}

base::Error DeleteKeyStore(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                           const std::string& id) {
  // The key-store id is the one segment after the repository.
  return core::Send(ctx, edition, "DELETE", KeyStoreRoute(edition, repo, {id}));
}

base::Seq<PublicKey> ListPublicKeys(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                    const paging::Params& params) {
  // Public keys are listed under the repository's key-store route.
  auto path = KeyStoreRoute(edition, repo, {"public-keys"});
  return ListPages<PublicKey>(ctx, std::move(edition), std::move(path), {}, params);
}

base::Result<PublicKey> AddPublicKey(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                     const std::string& armored_key) {
  // The body is an object with the single member armoredKey, holding the key text as given.
  return core::Exchange<PublicKey>(ctx, edition, "POST", KeyStoreRoute(edition, repo, {"public-keys"}),
                                   Body::Members({{"armoredKey", armored_key}}));
}

base::Error DeletePublicKey(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                            const std::string& id) {
  // Addressed as public-keys/id under the key-store route.
  return core::Send(ctx, edition, "DELETE", KeyStoreRoute(edition, repo, {"public-keys", id}));
}

}  // namespace tav::api
