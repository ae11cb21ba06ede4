// The panel API as the rest of the program sees it: one required interface,
// Backend, and small optional capability interfaces that a caller asks for
// at run time:
//
//   std::shared_ptr<api::Backend> backend = ...;   // built by the Factory
//   if (auto scans = std::dynamic_pointer_cast<api::ScanBackend>(backend)) {
//     return scans->TriggerScan(ctx, artifact);
//   }
//   // missing: the command reports the capability as not supported
//
// Two implementations exist, the Tavrin Cloud client (cloudapi) and the
// Tavrin OS client (osapi); which capabilities a backend has depends only on
// its edition. The Tavrin Cloud-only capabilities (proxies, collaborators,
// webhooks) are declared in cloudapi beside their only implementation.
//
// Conventions of every method:
//   - ctx (cancellation and deadline) comes first, except for ForOwner;
//   - repo is a repository name as the user typed it (the client adds the
//     owner segment where its edition needs one); id and user are passed
//     through unchanged as one route segment each;
//   - failures are the error kinds of errs (APIError, AuthError around an
//     APIError for status 401, usage errors for input refused before
//     sending) or plain errors;
//   - a list method returns a lazy row sequence (paging::Iterate): pages are
//     fetched as the consumer advances, nothing more once it stops; it ends
//     after the last row, after Params.Limit rows or at the first error,
//     which is its last pair. A list method never fails directly: an error
//     found before the first request is the sequence's only pair.
//
// Both clients are safe for concurrent calls (the MCP server makes them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/packageref.h"
#include "api/paging/paging.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"
#include "secrets/secret/secret.h"

namespace tav::api {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual base::Result<AccessTokenCreated> CreateAccessToken(const base::Context& ctx,
                                                             const AccessTokenCreate& token) = 0;
  virtual base::Result<Secret> CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                                 const DeployTokenCreate& token) = 0;
  virtual base::Result<RepoDetail> CreateRepo(const base::Context& ctx, const RepoCreate& repo) = 0;
  virtual base::Error DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) = 0;
  virtual base::Error DeleteRepo(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Result<RepoDetail> GetRepo(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Seq<AccessToken> ListAccessTokens(const base::Context& ctx, const paging::Params& params) = 0;
  virtual base::Seq<DeployToken> ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                                  const paging::Params& params) = 0;
  virtual base::Seq<Repo> ListRepos(const base::Context& ctx, const RepoFilter& filter,
                                    const paging::Params& params) = 0;
  // user is a user name, or an e-mail address on Tavrin Cloud.
  virtual base::Result<Tokens> Login(const base::Context& ctx, const std::string& user,
                                     const secret::String& password) = 0;
  virtual base::Error Logout(const base::Context& ctx, const secret::String& refresh_token) = 0;
  virtual base::Result<Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) = 0;
  // path is a path inside the repository.
  virtual base::Result<std::vector<StorageItem>> RepoContents(const base::Context& ctx, const std::string& repo,
                                                              const std::string& path) = 0;
  virtual base::Error RevokeAccessToken(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<AccessTokenCreated> RotateAccessToken(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<Secret> RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                                 const std::string& id) = 0;
  virtual base::Result<RepoDetail> UpdateRepo(const base::Context& ctx, const std::string& repo,
                                              const RepoUpdate& update) = 0;
  virtual base::Error UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                         const RepoSettingsUpdate& update) = 0;
  virtual base::Result<std::vector<api::Usage>> Usage(const base::Context& ctx) = 0;
  virtual base::Result<Identity> Whoami(const base::Context& ctx, const CredentialKind& kind) = 0;
};

// Packages and versions; the route is chosen by PackageRouteFor with the
// mode named beside each method.
class PackageBackend {
 public:
  virtual ~PackageBackend() = default;

  // RouteMode::kDelete
  virtual base::Error DeletePackage(const base::Context& ctx, const std::string& repo, const RepoType& repo_type,
                                    const PackageRef& ref) = 0;
  // RouteMode::kShow
  virtual base::Result<PackageItem> GetPackage(const base::Context& ctx, const std::string& repo,
                                               const RepoType& repo_type, const PackageRef& ref) = 0;
  // RouteMode::kTags
  virtual base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                                 const RepoType& repo_type, const PackageRef& ref) = 0;
  // RouteMode::kList
  virtual base::Seq<PackageItem> ListPackages(const base::Context& ctx, const std::string& repo,
                                              const RepoType& repo_type, const PackageRef& ref,
                                              const PackageFilter& filter, const paging::Params& params) = 0;
};

class DockerCleanupBackend {
 public:
  virtual ~DockerCleanupBackend() = default;

  virtual base::Error DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Result<UntaggedCleanup> DeleteUntaggedManifests(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Result<CleanupPolicy> GetCleanupPolicy(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Error RunCleanupPolicy(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Result<CleanupPolicy> SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                              bool enabled) = 0;
  virtual base::Result<CleanupPolicy> UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                          const CleanupPolicyForm& form) = 0;
};

class RetentionBackend {
 public:
  virtual ~RetentionBackend() = default;

  virtual base::Result<RetentionPolicy> GetRetentionPolicy(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Seq<RetentionRun> ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                                    const paging::Params& params) = 0;
  virtual base::Result<RetentionPreview> PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                const RetentionPolicyForm& form) = 0;
  virtual base::Error RunRetentionPolicy(const base::Context& ctx, const std::string& repo) = 0;
  virtual base::Result<RetentionPolicy> SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                  bool enabled) = 0;
  virtual base::Result<RetentionPolicy> UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                              const RetentionPolicyForm& form) = 0;
};

class ScanBackend {
 public:
  virtual ~ScanBackend() = default;

  virtual base::Result<Scan> GetScan(const base::Context& ctx, const std::string& repo, const std::string& scan_id) = 0;
  virtual base::Seq<Scan> ListAllScans(const base::Context& ctx, const ScanFilter& filter,
                                       const paging::Params& params) = 0;
  virtual base::Seq<Scan> ListScans(const base::Context& ctx, const ArtifactRef& artifact,
                                    const paging::Params& params) = 0;
  virtual base::Seq<Finding> ScanFindings(const base::Context& ctx, const std::string& repo, const std::string& scan_id,
                                          const paging::Params& params) = 0;
  virtual base::Result<api::ScanOverview> ScanOverview(const base::Context& ctx, const ArtifactRef& artifact) = 0;
  // The id of the started scan.
  virtual base::Result<std::string> TriggerScan(const base::Context& ctx, const ArtifactRef& artifact) = 0;
};

class MavenSigningBackend {
 public:
  virtual ~MavenSigningBackend() = default;

  virtual base::Result<KeyStore> AddKeyStore(const base::Context& ctx, const std::string& repo,
                                             const std::string& allowed_key_server_id) = 0;
  // armored_key is an ASCII-armored public key.
  virtual base::Result<PublicKey> AddPublicKey(const base::Context& ctx, const std::string& repo,
                                               const std::string& armored_key) = 0;
  virtual base::Result<std::vector<AllowedKeyServer>> AllowedKeyServers(const base::Context& ctx) = 0;
  virtual base::Error DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) = 0;
  virtual base::Error DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) = 0;
  virtual base::Seq<KeyStore> ListKeyStores(const base::Context& ctx, const std::string& repo,
                                            const paging::Params& params) = 0;
  virtual base::Seq<PublicKey> ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                              const paging::Params& params) = 0;
};

// Rebinding a backend to another repository owner.
class OwnerScoper {
 public:
  virtual ~OwnerScoper() = default;

  // An empty owner gives this very backend back. Tavrin Cloud gives a copy
  // bound to the owner; Tavrin OS refuses any other owner with a usage error.
  virtual base::Result<std::shared_ptr<Backend>> ForOwner(const std::string& owner) = 0;
};

}  // namespace tav::api
