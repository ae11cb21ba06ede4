/*
 * Implements every shared panel operation by asking the derived client for its Edition strategy
 * and forwarding to the matching free function of the shared core. Most methods call Edition()
 * inside the forwarding call and hand the strategy over unchanged. The package methods first turn
 * repository, type, mode and reference into a PackageTarget with that same strategy. Paged lists
 * take the strategy by value, so it outlives the call while pages are read. This class adds no
 * error handling of its own and returns each result as the core gives it.
 */
#include "api/panelbackend.h"

namespace tav::api {

// --- repositories and tokens ------------------------------------------------

base::Result<AccessTokenCreated> PanelBackend::CreateAccessToken(const base::Context& ctx,
                                                                 const AccessTokenCreate& token) {
  // Edition() is asked for on every call, not cached here, so a client's strategy reflects its
  // state at the moment of the call. The created token's secret comes from the answer, and the
  // strategy's SecretAnswerFailure decides how an answer lacking one is reported.
  return api::CreateAccessToken(ctx, Edition(), token);
}

base::Result<Secret> PanelBackend::CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                                     const DeployTokenCreate& token) {
  // Only the new Secret comes back, not a deploy token record; repo names the repository the token
  // belongs to.
  return api::CreateDeployToken(ctx, Edition(), repo, token);
}

base::Result<RepoDetail> PanelBackend::CreateRepo(const base::Context& ctx, const RepoCreate& repo) {
  // The core creates the repository and then reads it back, so the result is the stored detail
  // rather than the request echoed.
  return api::CreateRepo(ctx, Edition(), repo);
}

base::Error PanelBackend::DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) {
  // Only an error comes back; nothing of the deleted token is returned.
  return api::DeleteDeployToken(ctx, Edition(), repo, id);
}

base::Error PanelBackend::DeleteRepo(const base::Context& ctx, const std::string& repo) {
  return api::DeleteRepo(ctx, Edition(), repo);
}

base::Result<RepoDetail> PanelBackend::GetRepo(const base::Context& ctx, const std::string& repo) {
  // When the credential may not see the settings, the detail comes back marked SettingsHidden
  // rather than as an error.
  return api::GetRepo(ctx, Edition(), repo);
}

base::Seq<AccessToken> PanelBackend::ListAccessTokens(const base::Context& ctx, const paging::Params& params) {
  // The sequence is lazy: requests happen as the caller reads rows, after this call returns. This
  // is why the core takes the edition by value.
  return api::ListAccessTokens(ctx, Edition(), params);
}

base::Seq<DeployToken> PanelBackend::ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                                      const paging::Params& params) {
  return api::ListDeployTokens(ctx, Edition(), repo, params);
}

base::Seq<Repo> PanelBackend::ListRepos(const base::Context& ctx, const RepoFilter& filter,
                                        const paging::Params& params) {
  // filter narrows the repositories and params pages them; both are passed through as given.
  return api::ListRepos(ctx, Edition(), filter, params);
}

base::Error PanelBackend::RevokeAccessToken(const base::Context& ctx, const std::string& id) {
  // Revocation reports only failure; RotateAccessToken below instead returns the replacement
  // together with its new secret.
  return api::RevokeAccessToken(ctx, Edition(), id);
}

base::Result<AccessTokenCreated> PanelBackend::RotateAccessToken(const base::Context& ctx, const std::string& id) {
  return api::RotateAccessToken(ctx, Edition(), id);
}

base::Result<Secret> PanelBackend::RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                                     const std::string& id) {
  // Like creation, rotation yields only the new Secret for the token id in repo.
  return api::RotateDeployToken(ctx, Edition(), repo, id);
}

base::Result<RepoDetail> PanelBackend::UpdateRepo(const base::Context& ctx, const std::string& repo,
                                                  const RepoUpdate& update) {
  // When update renames the repository, the core reads it back under its new name, so the result
  // reflects the rename.
  return api::UpdateRepo(ctx, Edition(), repo, update);
}

base::Error PanelBackend::UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                             const RepoSettingsUpdate& update) {
  // Unlike UpdateRepo, this reads nothing back and returns only whether the settings update
  // failed.
  return api::UpdateRepoSettings(ctx, Edition(), repo, update);
}

// --- packages ---------------------------------------------------------------

base::Error PanelBackend::DeletePackage(const base::Context& ctx, const std::string& repo, const RepoType& repo_type,
                                        const PackageRef& ref) {
  // One Edition() serves both the target and the request, so the owner checked while building the
  // path is the same owner the request is sent with.
  PanelEdition edition = Edition();
  // A target that could not be built, such as one with an unknown owner or an unsupported route,
  // travels as an error Result. api::DeletePackage returns that error without sending anything.
  return api::DeletePackage(ctx, edition, PackageTargetFor(edition, repo, repo_type, RouteMode::kDelete, ref));
}

base::Result<PackageItem> PanelBackend::GetPackage(const base::Context& ctx, const std::string& repo,
                                                   const RepoType& repo_type, const PackageRef& ref) {
  PanelEdition edition = Edition();
  // RouteMode::kShow selects the route of a single package, and that route's fixed query goes
  // along with the GET.
  return api::GetPackage(ctx, edition, PackageTargetFor(edition, repo, repo_type, RouteMode::kShow, ref));
}

base::Result<std::vector<PackageItem>> PanelBackend::ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                                     const RepoType& repo_type, const PackageRef& ref) {
  PanelEdition edition = Edition();
  // Tags are one unpaged answer, so the result is a vector rather than a Seq.
  return api::ListPackageTags(ctx, edition, PackageTargetFor(edition, repo, repo_type, RouteMode::kTags, ref));
}

base::Seq<PackageItem> PanelBackend::ListPackages(const base::Context& ctx, const std::string& repo,
                                                  const RepoType& repo_type, const PackageRef& ref,
                                                  const PackageFilter& filter, const paging::Params& params) {
  PanelEdition edition = Edition();
  // The target is built before the list starts, so a route or owner error reaches the caller as a
  // failed sequence on its first read.
  auto target = PackageTargetFor(edition, repo, repo_type, RouteMode::kList, ref);
  // The edition is moved because the list keeps the strategy for pages read after this call
  // returns, and this method no longer needs either value.
  return api::ListPackages(ctx, std::move(edition), std::move(target), filter, params);
}

// --- scans ------------------------------------------------------------------

base::Result<Scan> PanelBackend::GetScan(const base::Context& ctx, const std::string& repo,
                                         const std::string& scan_id) {
  return api::GetScan(ctx, Edition(), repo, scan_id);
}

base::Seq<Scan> PanelBackend::ListAllScans(const base::Context& ctx, const ScanFilter& filter,
                                           const paging::Params& params) {
  // Covers every repository the credential reaches, so there is no repo argument; filter narrows
  // the scans.
  return api::ListAllScans(ctx, Edition(), filter, params);
}

base::Seq<Scan> PanelBackend::ListScans(const base::Context& ctx, const ArtifactRef& artifact,
                                        const paging::Params& params) {
  return api::ListScans(ctx, Edition(), artifact, params);
}

base::Seq<Finding> PanelBackend::ScanFindings(const base::Context& ctx, const std::string& repo,
                                              const std::string& scan_id, const paging::Params& params) {
  // The findings of one scan in repo, paged like the other lists.
  return api::ScanFindings(ctx, Edition(), repo, scan_id, params);
}

// Within the class, the method's own name hides the type ScanOverview, hence the qualified return
// type; it forwards to the core's ReadScanOverview.
base::Result<api::ScanOverview> PanelBackend::ScanOverview(const base::Context& ctx, const ArtifactRef& artifact) {
  return api::ReadScanOverview(ctx, Edition(), artifact);
}

base::Result<std::string> PanelBackend::TriggerScan(const base::Context& ctx, const ArtifactRef& artifact) {
  // The string returned is the new scan's id, which the core takes from the answer's Location
  // header.
  return api::TriggerScan(ctx, Edition(), artifact);
}

// --- retention --------------------------------------------------------------

base::Result<RetentionPolicy> PanelBackend::GetRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  return api::GetRetentionPolicy(ctx, Edition(), repo);
}

base::Seq<RetentionRun> PanelBackend::ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                                        const paging::Params& params) {
  // The runs are paged by params and read lazily like the other lists.
  return api::ListRetentionRuns(ctx, Edition(), repo, params);
}

base::Result<RetentionPreview> PanelBackend::PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                    const RetentionPolicyForm& form) {
  // The form is forwarded as given; the result is a RetentionPreview, not a saved policy.
  return api::PreviewRetentionPolicy(ctx, Edition(), repo, form);
}

base::Error PanelBackend::RunRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  // Only an error comes back; no run record is returned.
  return api::RunRetentionPolicy(ctx, Edition(), repo);
}

base::Result<RetentionPolicy> PanelBackend::SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                      bool enabled) {
  // enabled is passed through unchanged, and the resulting policy comes back as the result.
  return api::SetRetentionPolicyEnabled(ctx, Edition(), repo, enabled);
}

base::Result<RetentionPolicy> PanelBackend::UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                  const RetentionPolicyForm& form) {
  return api::UpdateRetentionPolicy(ctx, Edition(), repo, form);
}

// --- Docker cleanup ---------------------------------------------------------

base::Error PanelBackend::DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) {
  // Reports only failure, unlike DeleteUntaggedManifests below, which returns an UntaggedCleanup
  // record.
  return api::DeleteOrphanLayers(ctx, Edition(), repo);
}

base::Result<UntaggedCleanup> PanelBackend::DeleteUntaggedManifests(const base::Context& ctx, const std::string& repo) {
  return api::DeleteUntaggedManifests(ctx, Edition(), repo);
}

base::Result<CleanupPolicy> PanelBackend::GetCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  return api::GetCleanupPolicy(ctx, Edition(), repo);
}

base::Error PanelBackend::RunCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  return api::RunCleanupPolicy(ctx, Edition(), repo);
}

base::Result<CleanupPolicy> PanelBackend::SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                  bool enabled) {
  // Mirrors SetRetentionPolicyEnabled but for the Docker cleanup policy.
  return api::SetCleanupPolicyEnabled(ctx, Edition(), repo, enabled);
}

base::Result<CleanupPolicy> PanelBackend::UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                              const CleanupPolicyForm& form) {
  // The form is forwarded unchanged, and the updated cleanup policy comes back as the result.
  return api::UpdateCleanupPolicy(ctx, Edition(), repo, form);
}

// --- Maven signing ----------------------------------------------------------

base::Result<KeyStore> PanelBackend::AddKeyStore(const base::Context& ctx, const std::string& repo,
                                                 const std::string& allowed_key_server_id) {
  // allowed_key_server_id picks one of the servers that AllowedKeyServers lists.
  return api::AddKeyStore(ctx, Edition(), repo, allowed_key_server_id);
}

base::Result<PublicKey> PanelBackend::AddPublicKey(const base::Context& ctx, const std::string& repo,
                                                   const std::string& armored_key) {
  // armored_key is passed to the core unchanged.
  return api::AddPublicKey(ctx, Edition(), repo, armored_key);
}

base::Result<std::vector<AllowedKeyServer>> PanelBackend::AllowedKeyServers(const base::Context& ctx) {
  // Panel-wide, so there is no repository argument; a null JSON array in the answer reads as an
  // empty list.
  return api::AllowedKeyServers(ctx, Edition());
}

base::Error PanelBackend::DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) {
  return api::DeleteKeyStore(ctx, Edition(), repo, id);
}

base::Error PanelBackend::DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) {
  return api::DeletePublicKey(ctx, Edition(), repo, id);
}

base::Seq<KeyStore> PanelBackend::ListKeyStores(const base::Context& ctx, const std::string& repo,
                                                const paging::Params& params) {
  // Key stores of repo, paged by params and read lazily.
  return api::ListKeyStores(ctx, Edition(), repo, params);
}

base::Seq<PublicKey> PanelBackend::ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                                  const paging::Params& params) {
  // Public keys of repo, paged by params and read lazily.
  return api::ListPublicKeys(ctx, Edition(), repo, params);
}

}  // namespace tav::api
