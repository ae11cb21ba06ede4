// The operations both panel clients perform alike, written once: a client
// derives from PanelBackend, gives its Edition (what its edition does
// differently) and implements only the operations its edition does its own
// way (sign-in, identity, contents, usage, owner rebinding, and whatever
// only that edition offers).
//
//   class Client : public api::PanelBackend, public api::OwnerScoper,
//                  public std::enable_shared_from_this<Client> {
//    protected:
//     api::PanelEdition Edition() const override;
//     ...
//   };
#pragma once

#include <string>
#include <vector>

#include "api/backend.h"
#include "api/panelcore.h"

namespace tav::api {

// Implements the operations of six backend interfaces once, on top of the panel core; every method
// here asks Edition() for the strategy and forwards. The class stays abstract because Edition() is
// pure virtual, so a client must derive from it and supply one. Methods returning base::Seq read
// lazily and keep a copy of the strategy. When that strategy captures shared_from_this(), as in
// the example above, the client must already be owned by a std::shared_ptr.
class PanelBackend : public Backend,
                     public PackageBackend,
                     public ScanBackend,
                     public RetentionBackend,
                     public DockerCleanupBackend,
                     public MavenSigningBackend {
 public:
  // --- Backend: repositories and tokens ---
  base::Result<AccessTokenCreated> CreateAccessToken(const base::Context& ctx, const AccessTokenCreate& token) override;
  // Returns only the new Secret; the token record itself is read through ListDeployTokens.
  base::Result<Secret> CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                         const DeployTokenCreate& token) override;
  // The returned detail is read back from the server after creation.
  base::Result<RepoDetail> CreateRepo(const base::Context& ctx, const RepoCreate& repo) override;
  // Success is an empty base::Error; repo and id together pick the token.
  base::Error DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Error DeleteRepo(const base::Context& ctx, const std::string& repo) override;
  // Settings the credential may not see yield a detail marked SettingsHidden, not an error.
  base::Result<RepoDetail> GetRepo(const base::Context& ctx, const std::string& repo) override;
  // Takes no repository argument: access tokens are not scoped to one.
  base::Seq<AccessToken> ListAccessTokens(const base::Context& ctx, const paging::Params& params) override;
  // Paged by params; rows are fetched only as the sequence is read.
  base::Seq<DeployToken> ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                          const paging::Params& params) override;
  // filter narrows the repositories and params pages them.
  base::Seq<Repo> ListRepos(const base::Context& ctx, const RepoFilter& filter, const paging::Params& params) override;
  // Revocation returns no record, only failure.
  base::Error RevokeAccessToken(const base::Context& ctx, const std::string& id) override;
  // Rotation replaces the secret of token id and returns it in the same AccessTokenCreated shape
  // as creation.
  base::Result<AccessTokenCreated> RotateAccessToken(const base::Context& ctx, const std::string& id) override;
  // Same shape as deploy token creation: just the new Secret.
  base::Result<Secret> RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                         const std::string& id) override;
  // After a rename the read-back uses the new name, so callers should take the name from the
  // result.
  base::Result<RepoDetail> UpdateRepo(const base::Context& ctx, const std::string& repo,
                                      const RepoUpdate& update) override;
  // Changes settings without reading them back; GetRepo shows the outcome.
  base::Error UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                 const RepoSettingsUpdate& update) override;

  // --- PackageBackend ---
  base::Error DeletePackage(const base::Context& ctx, const std::string& repo, const RepoType& repo_type,
                            const PackageRef& ref) override;
  // repo_type and ref pick the package route; an unknown owner or unsupported route is returned as
  // an error before any request.
  base::Result<PackageItem> GetPackage(const base::Context& ctx, const std::string& repo, const RepoType& repo_type,
                                       const PackageRef& ref) override;
  // One unpaged answer, hence a vector.
  base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                         const RepoType& repo_type, const PackageRef& ref) override;
  // A name search in filter is refused as a usage error when the route is not searchable.
  base::Seq<PackageItem> ListPackages(const base::Context& ctx, const std::string& repo, const RepoType& repo_type,
                                      const PackageRef& ref, const PackageFilter& filter,
                                      const paging::Params& params) override;

  // --- ScanBackend ---
  base::Result<Scan> GetScan(const base::Context& ctx, const std::string& repo, const std::string& scan_id) override;
  // Scans across all reachable repositories; filter narrows them.
  base::Seq<Scan> ListAllScans(const base::Context& ctx, const ScanFilter& filter,
                               const paging::Params& params) override;
  // Scans of one artifact version, paged by params.
  base::Seq<Scan> ListScans(const base::Context& ctx, const ArtifactRef& artifact,
                            const paging::Params& params) override;
  // Findings of one scan of repo, read page by page.
  base::Seq<Finding> ScanFindings(const base::Context& ctx, const std::string& repo, const std::string& scan_id,
                                  const paging::Params& params) override;
  // Qualified as api::ScanOverview because this member's name hides the type inside the class.
  base::Result<api::ScanOverview> ScanOverview(const base::Context& ctx, const ArtifactRef& artifact) override;
  // Yields the started scan's id, taken from the answer's Location header.
  base::Result<std::string> TriggerScan(const base::Context& ctx, const ArtifactRef& artifact) override;

  // --- RetentionBackend ---
  base::Result<RetentionPolicy> GetRetentionPolicy(const base::Context& ctx, const std::string& repo) override;
  // The past runs of repo's retention policy, paged.
  base::Seq<RetentionRun> ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                            const paging::Params& params) override;
  // The form is only previewed; the result type is RetentionPreview, not a policy.
  base::Result<RetentionPreview> PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                        const RetentionPolicyForm& form) override;
  // Only an error comes back.
  base::Error RunRetentionPolicy(const base::Context& ctx, const std::string& repo) override;
  // Returns the policy after the switch, so callers need no extra read.
  base::Result<RetentionPolicy> SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                          bool enabled) override;
  // Returns the updated policy.
  base::Result<RetentionPolicy> UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                      const RetentionPolicyForm& form) override;

  // --- DockerCleanupBackend ---
  base::Error DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) override;
  // Unlike the other deletes here, this returns a record, UntaggedCleanup.
  base::Result<UntaggedCleanup> DeleteUntaggedManifests(const base::Context& ctx, const std::string& repo) override;
  // The Docker cleanup policy of repo.
  base::Result<CleanupPolicy> GetCleanupPolicy(const base::Context& ctx, const std::string& repo) override;
  // Only an error comes back.
  base::Error RunCleanupPolicy(const base::Context& ctx, const std::string& repo) override;
  // Returns the cleanup policy after the switch.
  base::Result<CleanupPolicy> SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                      bool enabled) override;
  // Returns the updated cleanup policy.
  base::Result<CleanupPolicy> UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                  const CleanupPolicyForm& form) override;

  // --- MavenSigningBackend ---
  base::Result<KeyStore> AddKeyStore(const base::Context& ctx, const std::string& repo,
                                     const std::string& allowed_key_server_id) override;
  // armored_key is passed through unchanged.
  base::Result<PublicKey> AddPublicKey(const base::Context& ctx, const std::string& repo,
                                       const std::string& armored_key) override;
  // Panel-wide, not per repository; a null answer reads as an empty list.
  base::Result<std::vector<AllowedKeyServer>> AllowedKeyServers(const base::Context& ctx) override;
  // Deletes by id within repo; only an error comes back.
  base::Error DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  // Deletes by id within repo; only an error comes back.
  base::Error DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  // Key stores of repo, paged and read lazily.
  base::Seq<KeyStore> ListKeyStores(const base::Context& ctx, const std::string& repo,
                                    const paging::Params& params) override;
  // Public keys of repo, paged and read lazily.
  base::Seq<PublicKey> ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                      const paging::Params& params) override;

 protected:
  // What this client's edition does differently. The strategy may keep the
  // client alive (lists read their pages after the call returns).
  virtual PanelEdition Edition() const = 0;
};

}  // namespace tav::api
