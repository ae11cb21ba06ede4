// The panel API client of a Tavrin OS profile: the self-hosted server's JSON
// API below the profile's api_url.
//
// Successful answers are plain JSON (records, plain arrays or paged objects).
// Failures come in the server's answer envelope {msgId, type, text,
// errorCode, data}, also with a 2xx status, or as any other error body; both
// become the shared APIError (msgId as its code, text as its detail,
// errorCode as its trace id). Informational and redirect statuses that reach
// the client are errors too.
//
//   auto client = osapi::Client::New(http_client, "https://tavrin.example", redactor_fn);
//   if (!client.ok()) return client.error();
//   auto repos = base::Collect((*client)->ListRepos(ctx, {}, {.Limit = 10}));
//
// Routes carry no owner segment. The client never changes after New and
// serves concurrent calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/backend.h"
#include "api/body.h"
#include "api/packageroute.h"
#include "api/paging/paging.h"
#include "api/panelcore.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/url.h"
#include "httpx/client.h"

namespace tav::osapi {

// Applied to every text taken from a server answer (the redactor's Redact).
using RedactFunc = std::function<std::string(const std::string&)>;

// Answers larger than this are refused.
inline constexpr std::size_t kMaxAnswer = 16u << 20;

class Client : public api::Backend,
               public api::PackageBackend,
               public api::ScanBackend,
               public api::RetentionBackend,
               public api::DockerCleanupBackend,
               public api::MavenSigningBackend,
               public api::OwnerScoper,
               public std::enable_shared_from_this<Client> {
 public:
  // hc sends every request (httpx::Client: signing, retries, redirects, the
  // probe guard and the dump happen there). api_url must be an http(s) URL
  // with a host; trailing "/" are dropped, a path is kept.
  static base::Result<std::shared_ptr<Client>> New(std::shared_ptr<httpx::Doer> hc, const std::string& api_url,
                                                   RedactFunc redact = nullptr);

  // The API base URL, without trailing "/".
  const std::string& APIBase() const { return base_; }

  // An empty owner gives this client; any other is a usage error: Tavrin OS
  // has no repository owners.
  base::Result<std::shared_ptr<api::Backend>> ForOwner(const std::string& owner) override;

  // --- Backend ---
  base::Result<api::AccessTokenCreated> CreateAccessToken(const base::Context& ctx,
                                                          const api::AccessTokenCreate& token) override;
  base::Result<api::Secret> CreateDeployToken(const base::Context& ctx, const std::string& repo,
                                              const api::DeployTokenCreate& token) override;
  base::Result<api::RepoDetail> CreateRepo(const base::Context& ctx, const api::RepoCreate& repo) override;
  base::Error DeleteDeployToken(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Error DeleteRepo(const base::Context& ctx, const std::string& repo) override;
  base::Result<api::RepoDetail> GetRepo(const base::Context& ctx, const std::string& repo) override;
  base::Seq<api::AccessToken> ListAccessTokens(const base::Context& ctx, const paging::Params& params) override;
  base::Seq<api::DeployToken> ListDeployTokens(const base::Context& ctx, const std::string& repo,
                                               const paging::Params& params) override;
  base::Seq<api::Repo> ListRepos(const base::Context& ctx, const api::RepoFilter& filter,
                                 const paging::Params& params) override;
  base::Result<api::Tokens> Login(const base::Context& ctx, const std::string& user,
                                  const secret::String& password) override;
  base::Error Logout(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<api::Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<std::vector<api::StorageItem>> RepoContents(const base::Context& ctx, const std::string& repo,
                                                           const std::string& path) override;
  base::Error RevokeAccessToken(const base::Context& ctx, const std::string& id) override;
  base::Result<api::AccessTokenCreated> RotateAccessToken(const base::Context& ctx, const std::string& id) override;
  base::Result<api::Secret> RotateDeployToken(const base::Context& ctx, const std::string& repo,
                                              const std::string& id) override;
  base::Result<api::RepoDetail> UpdateRepo(const base::Context& ctx, const std::string& repo,
                                           const api::RepoUpdate& update) override;
  base::Error UpdateRepoSettings(const base::Context& ctx, const std::string& repo,
                                 const api::RepoSettingsUpdate& update) override;
  base::Result<std::vector<api::Usage>> Usage(const base::Context& ctx) override;
  base::Result<api::Identity> Whoami(const base::Context& ctx, const api::CredentialKind& kind) override;

  // --- PackageBackend ---
  base::Error DeletePackage(const base::Context& ctx, const std::string& repo, const api::RepoType& repo_type,
                            const api::PackageRef& ref) override;
  base::Result<api::PackageItem> GetPackage(const base::Context& ctx, const std::string& repo,
                                            const api::RepoType& repo_type, const api::PackageRef& ref) override;
  base::Result<std::vector<api::PackageItem>> ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                              const api::RepoType& repo_type,
                                                              const api::PackageRef& ref) override;
  base::Seq<api::PackageItem> ListPackages(const base::Context& ctx, const std::string& repo,
                                           const api::RepoType& repo_type, const api::PackageRef& ref,
                                           const api::PackageFilter& filter, const paging::Params& params) override;

  // --- ScanBackend ---
  base::Result<api::Scan> GetScan(const base::Context& ctx, const std::string& repo,
                                  const std::string& scan_id) override;
  base::Seq<api::Scan> ListAllScans(const base::Context& ctx, const api::ScanFilter& filter,
                                    const paging::Params& params) override;
  base::Seq<api::Scan> ListScans(const base::Context& ctx, const api::ArtifactRef& artifact,
                                 const paging::Params& params) override;
  base::Seq<api::Finding> ScanFindings(const base::Context& ctx, const std::string& repo, const std::string& scan_id,
                                       const paging::Params& params) override;
  base::Result<api::ScanOverview> ScanOverview(const base::Context& ctx, const api::ArtifactRef& artifact) override;
  base::Result<std::string> TriggerScan(const base::Context& ctx, const api::ArtifactRef& artifact) override;

  // --- RetentionBackend ---
  base::Result<api::RetentionPolicy> GetRetentionPolicy(const base::Context& ctx, const std::string& repo) override;
  base::Seq<api::RetentionRun> ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                                 const paging::Params& params) override;
  base::Result<api::RetentionPreview> PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                             const api::RetentionPolicyForm& form) override;
  base::Error RunRetentionPolicy(const base::Context& ctx, const std::string& repo) override;
  base::Result<api::RetentionPolicy> SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                               bool enabled) override;
  base::Result<api::RetentionPolicy> UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                           const api::RetentionPolicyForm& form) override;

  // --- DockerCleanupBackend ---
  base::Error DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) override;
  base::Result<api::UntaggedCleanup> DeleteUntaggedManifests(const base::Context& ctx,
                                                             const std::string& repo) override;
  base::Result<api::CleanupPolicy> GetCleanupPolicy(const base::Context& ctx, const std::string& repo) override;
  base::Error RunCleanupPolicy(const base::Context& ctx, const std::string& repo) override;
  base::Result<api::CleanupPolicy> SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                           bool enabled) override;
  base::Result<api::CleanupPolicy> UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                       const api::CleanupPolicyForm& form) override;

  // --- MavenSigningBackend ---
  base::Result<api::KeyStore> AddKeyStore(const base::Context& ctx, const std::string& repo,
                                          const std::string& allowed_key_server_id) override;
  base::Result<api::PublicKey> AddPublicKey(const base::Context& ctx, const std::string& repo,
                                            const std::string& armored_key) override;
  base::Result<std::vector<api::AllowedKeyServer>> AllowedKeyServers(const base::Context& ctx) override;
  base::Error DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Error DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Seq<api::KeyStore> ListKeyStores(const base::Context& ctx, const std::string& repo,
                                         const paging::Params& params) override;
  base::Seq<api::PublicKey> ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                           const paging::Params& params) override;

 private:
  struct Private {
    explicit Private() = default;
  };

 public:
  // internal: use New.
  Client(Private, std::shared_ptr<httpx::Doer> hc, std::string base, RedactFunc redact);

  // One answer.
  struct Answer {
    int Status = 0;
    httpx::Header Header;
    std::string Body;
  };

  // A server text with credential values and registered secrets removed.
  std::string Text(const std::string& text) const;

 private:
  using JSONBody = std::optional<api::Body>;

  // One request: the answer of a 2xx status that is not a failed envelope,
  // or the error.
  base::Result<Answer> CallHeader(const base::Context& ctx, const std::string& method, const std::string& path,
                                  const base::url::Values& query = {}, const JSONBody& body = std::nullopt) const;
  // GET and decode ("GET %s: decoding the answer: %w").
  template <class T>
  base::Error GetJSON(const base::Context& ctx, const std::string& path, const base::url::Values& query, T& out) const;
  // Send and, with a target, decode ("%s %s: decoding the answer: %w").
  template <class T>
  base::Error SendJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                       const JSONBody& body, T* out) const;
  base::Error SendNoAnswer(const base::Context& ctx, const std::string& method, const std::string& path,
                           const JSONBody& body = std::nullopt) const;

  // The APIError of a failed answer: a failed envelope becomes a problem
  // document, any other body is decoded as it is.
  base::Error Failure(int status, const std::string& body, const errs::CredentialFacts& facts) const;

  // The row sequence of a paged list at path with its own query members.
  template <class Wire, class Row>
  base::Seq<Row> List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                      const paging::Params& params, std::function<Row(const Wire&)> convert) const;
  template <class Row>
  base::Seq<Row> List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                      const paging::Params& params) const;

  base::Result<api::Tokens> SignIn(const base::Context& ctx, const std::string& path, const api::Body& body) const;
  using PackageTargetInfo = api::PackageTarget;
  // What this edition does differently in the operations of the shared core.
  api::PanelEdition Edition() const;
  base::Result<PackageTargetInfo> PackageTarget(const std::string& repo, const api::RepoType& repo_type,
                                                api::RouteMode mode, const api::PackageRef& ref) const;
  base::Result<std::string> ArtifactPath(const api::ArtifactRef& artifact, const std::string& last) const;

  std::shared_ptr<httpx::Doer> hc_;
  std::string base_;
  RedactFunc redact_;
};

}  // namespace tav::osapi
