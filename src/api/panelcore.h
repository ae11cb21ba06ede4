// The core that both panel clients share: every operation the two editions
// perform alike (repositories, deploy and access tokens, package reads,
// scans, retention, Docker cleanup, Maven signing) and the paged lists they
// read. What the editions do differently is a small strategy, PanelEdition,
// that each client gives: how one request is sent (the answer envelope and
// the problem documents of an error answer), the owner segment of a
// repository route, how an answer that does not decode is reported, and the
// few answers each edition reads its own way. Each client keeps only what
// its edition does differently and forwards the rest:
//
//   api::PanelEdition Client::Edition() const {
//     auto self = shared_from_this();
//     api::PanelEdition e;
//     e.Call = [self](const base::Context& c, const std::string& method, ...) { ... };
//     ...
//     return e;
//   }
//   return api::GetRetentionPolicy(ctx, Edition(), repo);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/body.h"
#include "api/packageroute.h"
#include "api/paging/paging.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/url.h"

namespace tav::api {

// One answer as the core reads it: its bytes (empty when not read) and its
// Location header.
struct PanelAnswer {
  std::string Body;
  std::string Location;
};

// The answers that should carry a new secret.
enum class SecretAnswer {
  kAccessTokenCreated,
  kAccessTokenRotated,
  kDeployTokenCreated,
  kDeployTokenRotated,
};

// What differs between the editions in the shared operations.
struct PanelEdition {
  // One request of method to path with query and an optional JSON body: the
  // answer of a success, or the edition's error (its envelope unwrapped, its
  // problem documents decoded). read: whether the answer's bytes are wanted;
  // an edition may read them anyway.
  std::function<base::Result<PanelAnswer>(const base::Context&, const std::string& method, const std::string& path,
                                          const base::url::Values& query, const std::optional<Body>& body, bool read)>
      Call;
  // The query of one list page, from the list's own members and the page's.
  std::function<base::url::Values(const base::url::Values& fixed, const base::url::Values& page)> PageQuery;
  // How a list page that does not decode is reported.
  std::function<base::Error(const std::string& path, const base::Error& err)> PageDecodeFailure;
  // How a single answer that does not decode is reported.
  std::function<base::Error(const std::string& method, const std::string& path, const base::Error& err)>
      AnswerDecodeFailure;

  // The owner segment of the repository routes: none when the edition has
  // no owners, else the owner the client is bound to (empty when not known).
  std::optional<std::string> Owner;
  // The refusal of a repository route whose owner is not known.
  std::function<base::Error()> UnknownOwner;

  // Whether a repository's own answer carries its settings too; when not,
  // only its name, description, type, size and privacy are taken from it.
  bool RepoAnswerHasSettings = false;
  // The error of a create answer that names no repository; empty: the
  // requested name is read back.
  std::string UnnamedRepoCreated;
  // The failure of an answer that should carry a new secret: decode is the
  // decoding error, or empty when the answer decoded without a secret.
  // repo is the repository of a deploy token. An empty result takes the
  // answer as it is.
  std::function<base::Error(SecretAnswer what, const std::string& path, const std::string& repo,
                            const base::Error& decode)>
      SecretAnswerFailure;
};

// The request path of a package operation and its route.
struct PackageTarget {
  std::string Path;
  PackageRoute Route;
};

// /api/repos, the owner segment when the edition has one, repo and rest,
// each segment checked; an owner that is not known is refused first.
base::Result<std::string> RepoRoute(const PanelEdition& edition, const std::string& repo,
                                    const std::vector<std::string>& rest = {});

// The row sequence of a paged list at path with its own query members;
// each page's rows are read as Row, into the storage of the page's rows
// before, and adjust (when given) changes each row in place before it is
// handed on.
template <class Row>
base::Seq<Row> ListPages(const base::Context& ctx, PanelEdition edition, base::Result<std::string> path,
                         base::url::Values fixed, const paging::Params& params,
                         std::function<void(Row&)> adjust = nullptr) {
  if (!path.ok()) return base::SeqError<Row>(path.error());
  paging::Stages<Row> stages;
  stages.Read = [failure = edition.PageDecodeFailure, route = *path, adjust = std::move(adjust)](
                    std::string_view answer, paging::Page<Row>& page) -> base::Error {
    if (base::Error err = paging::DecodeInto<Row>(answer, page)) return failure(route, err);
    if (adjust) {
      for (Row& row : page.Rows) adjust(row);
    }
    return {};
  };
  stages.Get = [edition = std::move(edition), route = std::move(*path), fixed = std::move(fixed)](
                   const base::Context& c, const paging::Request& req) -> base::Result<std::string> {
    auto answer = edition.Call(c, "GET", route, edition.PageQuery(fixed, req.Values()), std::nullopt, true);
    if (!answer.ok()) return answer.error();
    return std::move(answer->Body);
  };
  return paging::IterateStages<Row>(ctx, params, std::move(stages));
}

// --- repositories ---

base::Seq<Repo> ListRepos(const base::Context& ctx, PanelEdition edition, const RepoFilter& filter,
                          const paging::Params& params);
// The repository with its settings; SettingsHidden when the credential may
// not see them.
base::Result<RepoDetail> GetRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo);
// Creates the repository and reads it back.
base::Result<RepoDetail> CreateRepo(const base::Context& ctx, const PanelEdition& edition, const RepoCreate& repo);
// Renames or describes the repository and reads it back (under its new name).
base::Result<RepoDetail> UpdateRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                    const RepoUpdate& update);
base::Error UpdateRepoSettings(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                               const RepoSettingsUpdate& update);
base::Error DeleteRepo(const base::Context& ctx, const PanelEdition& edition, const std::string& repo);

// --- deploy tokens and personal access tokens ---

base::Seq<DeployToken> ListDeployTokens(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                        const paging::Params& params);
base::Result<Secret> CreateDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                       const DeployTokenCreate& token);
base::Result<Secret> RotateDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                       const std::string& id);
base::Error DeleteDeployToken(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                              const std::string& id);

base::Seq<AccessToken> ListAccessTokens(const base::Context& ctx, PanelEdition edition, const paging::Params& params);
base::Result<AccessTokenCreated> CreateAccessToken(const base::Context& ctx, const PanelEdition& edition,
                                                   const AccessTokenCreate& token);
base::Result<AccessTokenCreated> RotateAccessToken(const base::Context& ctx, const PanelEdition& edition,
                                                   const std::string& id);
base::Error RevokeAccessToken(const base::Context& ctx, const PanelEdition& edition, const std::string& id);

// --- packages ---

// The request target of a package operation on repo.
base::Result<PackageTarget> PackageTargetFor(const PanelEdition& edition, const std::string& repo,
                                             const RepoType& repo_type, RouteMode mode, const PackageRef& ref);

// The packages (or versions, tags, manifests) at a package list target; a
// name search only where the route allows one.
base::Seq<PackageItem> ListPackages(const base::Context& ctx, PanelEdition edition, base::Result<PackageTarget> target,
                                    const PackageFilter& filter, const paging::Params& params);

// The tags of a package: one answer, not paged.
base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const PanelEdition& edition,
                                                       base::Result<PackageTarget> target);
base::Result<PackageItem> GetPackage(const base::Context& ctx, const PanelEdition& edition,
                                     base::Result<PackageTarget> target);
base::Error DeletePackage(const base::Context& ctx, const PanelEdition& edition, base::Result<PackageTarget> target);

// --- scans ---

// Starts a scan of the artifact version; its id from the answer's Location.
base::Result<std::string> TriggerScan(const base::Context& ctx, const PanelEdition& edition,
                                      const ArtifactRef& artifact);
base::Result<ScanOverview> ReadScanOverview(const base::Context& ctx, const PanelEdition& edition,
                                            const ArtifactRef& artifact);
base::Seq<Scan> ListScans(const base::Context& ctx, PanelEdition edition, const ArtifactRef& artifact,
                          const paging::Params& params);
base::Result<Scan> GetScan(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                           const std::string& scan_id);
base::Seq<Finding> ScanFindings(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                const std::string& scan_id, const paging::Params& params);
// The scans of every repository the credential reaches.
base::Seq<Scan> ListAllScans(const base::Context& ctx, PanelEdition edition, const ScanFilter& filter,
                             const paging::Params& params);

// --- retention ---

base::Result<RetentionPolicy> GetRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                 const std::string& repo);
base::Result<RetentionPolicy> UpdateRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                    const std::string& repo, const RetentionPolicyForm& form);
base::Result<RetentionPolicy> SetRetentionPolicyEnabled(const base::Context& ctx, const PanelEdition& edition,
                                                        const std::string& repo, bool enabled);
base::Error RunRetentionPolicy(const base::Context& ctx, const PanelEdition& edition, const std::string& repo);
base::Result<RetentionPreview> PreviewRetentionPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                      const std::string& repo, const RetentionPolicyForm& form);
base::Seq<RetentionRun> ListRetentionRuns(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                          const paging::Params& params);

// --- Docker cleanup ---

base::Result<CleanupPolicy> GetCleanupPolicy(const base::Context& ctx, const PanelEdition& edition,
                                             const std::string& repo);
base::Result<CleanupPolicy> UpdateCleanupPolicy(const base::Context& ctx, const PanelEdition& edition,
                                                const std::string& repo, const CleanupPolicyForm& form);
base::Result<CleanupPolicy> SetCleanupPolicyEnabled(const base::Context& ctx, const PanelEdition& edition,
                                                    const std::string& repo, bool enabled);
base::Error RunCleanupPolicy(const base::Context& ctx, const PanelEdition& edition, const std::string& repo);
base::Result<UntaggedCleanup> DeleteUntaggedManifests(const base::Context& ctx, const PanelEdition& edition,
                                                      const std::string& repo);
base::Error DeleteOrphanLayers(const base::Context& ctx, const PanelEdition& edition, const std::string& repo);

// --- Maven signing ---

// The key servers the panel allows: one JSON array (null is none).
base::Result<std::vector<AllowedKeyServer>> AllowedKeyServers(const base::Context& ctx, const PanelEdition& edition);
base::Seq<KeyStore> ListKeyStores(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                  const paging::Params& params);
base::Result<KeyStore> AddKeyStore(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                   const std::string& allowed_key_server_id);
base::Error DeleteKeyStore(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                           const std::string& id);
base::Seq<PublicKey> ListPublicKeys(const base::Context& ctx, PanelEdition edition, const std::string& repo,
                                    const paging::Params& params);
base::Result<PublicKey> AddPublicKey(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                                     const std::string& armored_key);
base::Error DeletePublicKey(const base::Context& ctx, const PanelEdition& edition, const std::string& repo,
                            const std::string& id);

}  // namespace tav::api
