// Packages, scans, retention, Docker cleanup, Maven signing, proxies,
// collaborators and webhooks of the Tavrin Cloud client.
#include "api/cloudapi/internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::cloudapi {
namespace {

api::Body Enabled(std::string_view member, bool enabled) {
  return api::Body::Write([&](json::Writer& w) {
    w.BeginObject();
    w.Key(member);
    w.Bool(enabled);
    w.EndObject();
  });
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// --- packages ---------------------------------------------------------------

base::Result<Client::PackageTargetInfo> Client::PackageTarget(const std::string& repo, const api::RepoType& repo_type,
                                                              api::RouteMode mode, const api::PackageRef& ref) const {
  // The repository route is built only to check that the owner is known.
  if (auto check = RepoPath(repo); !check.ok()) return check.error();
  auto route = api::PackageRouteFor(repo_type, mode, ref);
  if (!route.ok()) return route.error();
  auto path = route->Path(owner_, repo);
  if (!path.ok()) return path.error();
  return PackageTargetInfo{std::move(*path), std::move(*route)};
}

base::Seq<api::PackageItem> Client::ListPackages(const base::Context& ctx, const std::string& repo,
                                                 const api::RepoType& repo_type, const api::PackageRef& ref,
                                                 const api::PackageFilter& filter, const paging::Params& params) {
  return api::ListPackages(ctx, Edition(), PackageTarget(repo, repo_type, api::RouteMode::kList, ref), filter, params);
}

base::Result<std::vector<api::PackageItem>> Client::ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                                    const api::RepoType& repo_type,
                                                                    const api::PackageRef& ref) {
  return api::ListPackageTags(ctx, Edition(), PackageTarget(repo, repo_type, api::RouteMode::kTags, ref));
}

base::Result<api::PackageItem> Client::GetPackage(const base::Context& ctx, const std::string& repo,
                                                  const api::RepoType& repo_type, const api::PackageRef& ref) {
  auto target = PackageTarget(repo, repo_type, api::RouteMode::kShow, ref);
  if (!target.ok()) return target.error();
  auto body = CallRaw(ctx, "GET", target->Path, target->Route.Query);
  if (!body.ok()) return body.error();
  return api::DecodePackageItem(*body);
}

base::Error Client::DeletePackage(const base::Context& ctx, const std::string& repo, const api::RepoType& repo_type,
                                  const api::PackageRef& ref) {
  auto target = PackageTarget(repo, repo_type, api::RouteMode::kDelete, ref);
  if (!target.ok()) return target.error();
  auto got = Call(ctx, "DELETE", target->Path, target->Route.Query, std::nullopt, false);
  return got.ok() ? base::Error() : got.error();
}

// --- scans ------------------------------------------------------------------

base::Result<std::string> Client::VersionPath(const api::ArtifactRef& artifact, const std::string& last) const {
  std::vector<std::string> rest;
  if (!artifact.Scope.empty()) rest = {"scopes", artifact.Scope};
  rest = Concat(std::move(rest), {"artifacts", artifact.Artifact, "versions", artifact.Version, last});
  return RepoPath(artifact.Repo, rest);
}

base::Result<std::string> Client::TriggerScan(const base::Context& ctx, const api::ArtifactRef& artifact) {
  auto path = VersionPath(artifact, "scan");
  if (!path.ok()) return path.error();
  auto answer = Call(ctx, "POST", *path, {}, std::nullopt, false);
  if (!answer.ok()) return answer.error();
  return api::ScanIDFromLocation(answer->Header.Get("Location"));
}

base::Result<api::ScanOverview> Client::ScanOverview(const base::Context& ctx, const api::ArtifactRef& artifact) {
  auto path = VersionPath(artifact, "scan-overview");
  if (!path.ok()) return path.error();
  api::ScanOverview overview;
  if (base::Error err = CallJSON(ctx, "GET", *path, std::nullopt, overview)) return err;
  return overview;
}

base::Seq<api::Scan> Client::ListScans(const base::Context& ctx, const api::ArtifactRef& artifact,
                                       const paging::Params& params) {
  return List<api::Scan>(ctx, VersionPath(artifact, "scans"), {}, params);
}

base::Result<api::Scan> Client::GetScan(const base::Context& ctx, const std::string& repo, const std::string& scan_id) {
  auto path = RepoPath(repo, {"scans", scan_id});
  if (!path.ok()) return path.error();
  api::Scan scan;
  if (base::Error err = CallJSON(ctx, "GET", *path, std::nullopt, scan)) return err;
  return scan;
}

base::Seq<api::Finding> Client::ScanFindings(const base::Context& ctx, const std::string& repo,
                                             const std::string& scan_id, const paging::Params& params) {
  return List<api::Finding>(ctx, RepoPath(repo, {"scans", scan_id, "findings"}), {}, params);
}

base::Seq<api::Scan> Client::ListAllScans(const base::Context& ctx, const api::ScanFilter& filter,
                                          const paging::Params& params) {
  base::url::Values fixed;
  if (!filter.Severity.empty()) fixed.Set("severity", filter.Severity);
  if (!filter.Type.empty()) fixed.Set("repoType", filter.Type);
  if (!filter.RepoName.empty()) fixed.Set("repoName", filter.RepoName);
  return List<api::Scan>(ctx, std::string("/api/security/scans"), std::move(fixed), params);
}

// --- retention --------------------------------------------------------------

base::Result<api::RetentionPolicy> Client::GetRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"retention-policy"});
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  if (base::Error err = CallJSON(ctx, "GET", *path, std::nullopt, policy)) return err;
  return policy;
}

base::Result<api::RetentionPolicy> Client::UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                 const api::RetentionPolicyForm& form) {
  auto path = RepoPath(repo, {"retention-policy"});
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  if (base::Error err = CallJSON(ctx, "PUT", *path, api::Body::Of(form), policy)) return err;
  return policy;
}

base::Result<api::RetentionPolicy> Client::SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                     bool enabled) {
  auto path = RepoPath(repo, {"retention-policy", "status"});
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  if (base::Error err = CallJSON(ctx, "PATCH", *path, Enabled("enabled", enabled), policy)) return err;
  return policy;
}

base::Error Client::RunRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"retention-policy", "actions", "run"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "POST", *path);
}

base::Result<api::RetentionPreview> Client::PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                   const api::RetentionPolicyForm& form) {
  auto path = RepoPath(repo, {"retention-policy", "actions", "preview"});
  if (!path.ok()) return path.error();
  api::RetentionPreview preview;
  if (base::Error err = CallJSON(ctx, "POST", *path, api::Body::Of(form), preview)) return err;
  return preview;
}

base::Seq<api::RetentionRun> Client::ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                                       const paging::Params& params) {
  return List<api::RetentionRun>(ctx, RepoPath(repo, {"retention-policy", "runs"}), {}, params);
}

// --- Docker cleanup ---------------------------------------------------------

base::Result<api::CleanupPolicy> Client::GetCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"docker", "cleanup-policy"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  if (base::Error err = CallJSON(ctx, "GET", *path, std::nullopt, policy)) return err;
  return policy;
}

base::Result<api::CleanupPolicy> Client::UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                             const api::CleanupPolicyForm& form) {
  auto path = RepoPath(repo, {"docker", "cleanup-policy"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  if (base::Error err = CallJSON(ctx, "PUT", *path, api::Body::Of(form), policy)) return err;
  return policy;
}

base::Result<api::CleanupPolicy> Client::SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                 bool enabled) {
  auto path = RepoPath(repo, {"docker", "cleanup-policy", "status"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  if (base::Error err = CallJSON(ctx, "PATCH", *path, Enabled("enabled", enabled), policy)) return err;
  return policy;
}

base::Error Client::RunCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"docker", "cleanup-policy", "actions", "run"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "POST", *path);
}

base::Result<api::UntaggedCleanup> Client::DeleteUntaggedManifests(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"docker", "untagged-manifests"});
  if (!path.ok()) return path.error();
  api::UntaggedCleanup result;
  if (base::Error err = CallJSON(ctx, "DELETE", *path, std::nullopt, result)) return err;
  return result;
}

base::Error Client::DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"docker", "orphan-layers"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

// --- Maven signing ----------------------------------------------------------

base::Result<std::string> Client::KeyStorePath(const std::string& repo, const std::vector<std::string>& rest) const {
  // The owner goes in unchecked: an unknown owner is refused as an empty
  // segment.
  return api::JoinPath(Concat({"api", "mvn", "key-stores", owner_, repo}, rest));
}

base::Result<std::vector<api::AllowedKeyServer>> Client::AllowedKeyServers(const base::Context& ctx) {
  auto body = CallRaw(ctx, "GET", "/api/mvn/allowed-key-servers");
  if (!body.ok()) return body.error();
  auto value = paging::Parse(*body);
  if (!value.ok()) return NotExpectedJSON(value.error());
  if (value->kind() != paging::Kind::kArray && !value->IsNull()) {
    return NotExpectedJSON(base::Errorf("json: cannot unmarshal %s into a list", paging::KindName(value->kind())));
  }
  std::vector<api::AllowedKeyServer> servers;
  if (base::Error err = FromJSON(*value, servers)) return NotExpectedJSON(err);
  return servers;
}

base::Seq<api::KeyStore> Client::ListKeyStores(const base::Context& ctx, const std::string& repo,
                                               const paging::Params& params) {
  return List<api::KeyStore>(ctx, KeyStorePath(repo), {}, params);
}

base::Result<api::KeyStore> Client::AddKeyStore(const base::Context& ctx, const std::string& repo,
                                                const std::string& allowed_key_server_id) {
  auto path = KeyStorePath(repo);
  if (!path.ok()) return path.error();
  auto body = api::Body::Members({{"allowedKeyserverId", allowed_key_server_id}});
  api::KeyStore store;
  if (base::Error err = CallJSON(ctx, "POST", *path, body, store)) return err;
  return store;
}

base::Error Client::DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = KeyStorePath(repo, {id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

base::Seq<api::PublicKey> Client::ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                                 const paging::Params& params) {
  return List<api::PublicKey>(ctx, KeyStorePath(repo, {"public-keys"}), {}, params);
}

base::Result<api::PublicKey> Client::AddPublicKey(const base::Context& ctx, const std::string& repo,
                                                  const std::string& armored_key) {
  auto path = KeyStorePath(repo, {"public-keys"});
  if (!path.ok()) return path.error();
  auto body = api::Body::Members({{"armoredKey", armored_key}});
  api::PublicKey key;
  if (base::Error err = CallJSON(ctx, "POST", *path, body, key)) return err;
  return key;
}

base::Error Client::DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = KeyStorePath(repo, {"public-keys", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

// --- proxies and the cache --------------------------------------------------

base::Seq<Proxy> Client::ListProxies(const base::Context& ctx, const std::string& repo, const paging::Params& params) {
  return List<Proxy>(ctx, RepoPath(repo, {"proxies"}), {}, params);
}

base::Result<Proxy> Client::CreateProxy(const base::Context& ctx, const std::string& repo, const ProxyCreate& proxy) {
  auto path = RepoPath(repo, {"proxies"});
  if (!path.ok()) return path.error();
  Proxy created;
  if (base::Error err = CallJSON(ctx, "POST", *path, api::Body::Of(proxy), created)) return err;
  return created;
}

base::Result<Proxy> Client::UpdateProxy(const base::Context& ctx, const std::string& repo, const std::string& id,
                                        const ProxyUpdate& update) {
  auto path = RepoPath(repo, {"proxies", id});
  if (!path.ok()) return path.error();
  Proxy updated;
  if (base::Error err = CallJSON(ctx, "PATCH", *path, api::Body::Of(update), updated)) return err;
  return updated;
}

base::Error Client::DeleteProxy(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = RepoPath(repo, {"proxies", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

base::Error Client::SetProxyEnabled(const base::Context& ctx, const std::string& repo, bool enabled) {
  auto path = RepoPath(repo, {"proxy"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PATCH", *path, Enabled("proxyEnabled", enabled));
}

base::Error Client::SetProxyPriorities(const base::Context& ctx, const std::string& repo,
                                       const std::vector<std::string>& ids) {
  auto path = RepoPath(repo, {"proxies", "priorities"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PUT", *path, api::Body::Of(ids));
}

base::Error Client::SetCacheEnabled(const base::Context& ctx, const std::string& repo, bool enabled) {
  auto path = RepoPath(repo, {"cache"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PATCH", *path, Enabled("cacheEnabled", enabled));
}

base::Error Client::ClearCache(const base::Context& ctx, const std::string& repo) {
  auto path = RepoPath(repo, {"cache"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

// --- collaborators ----------------------------------------------------------

base::Seq<RepoUser> Client::ListRepoUsers(const base::Context& ctx, const std::string& repo,
                                          const paging::Params& params) {
  return List<RepoUser>(ctx, RepoPath(repo, {"users"}), {}, params);
}

base::Result<RepoPermission> Client::GrantRepoPermission(const base::Context& ctx, const std::string& repo,
                                                         const std::string& user, const RepoPermission& permission) {
  auto path = RepoPath(repo, {"users", "permissions", user});
  if (!path.ok()) return path.error();
  RepoPermission granted;
  if (base::Error err = CallJSON(ctx, "POST", *path, api::Body::Of(permission), granted)) return err;
  return granted;
}

base::Error Client::UpdateRepoPermission(const base::Context& ctx, const std::string& repo, const std::string& user,
                                         const RepoPermission& permission) {
  auto path = RepoPath(repo, {"users", "permissions", user});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PUT", *path, api::Body::Of(permission));
}

base::Error Client::RevokeRepoPermission(const base::Context& ctx, const std::string& repo, const std::string& user) {
  auto path = RepoPath(repo, {"users", "permissions", user});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

// --- webhooks ---------------------------------------------------------------

base::Seq<Webhook> Client::ListWebhooks(const base::Context& ctx, const std::string& repo,
                                        const paging::Params& params) {
  return List<Webhook>(ctx, RepoPath(repo, {"webhooks"}), {}, params);
}

base::Result<WebhookWithKey> Client::CreateWebhook(const base::Context& ctx, const std::string& repo,
                                                   const std::string& url) {
  auto path = RepoPath(repo, {"webhooks"});
  if (!path.ok()) return path.error();
  auto body = api::Body::Members({{"url", url}});
  WebhookWithKey created;
  if (base::Error err = CallJSON(ctx, "POST", *path, body, created)) return err;
  return created;
}

base::Result<Webhook> Client::UpdateWebhook(const base::Context& ctx, const std::string& repo, const std::string& id,
                                            const WebhookUpdate& update) {
  auto path = RepoPath(repo, {"webhooks", id});
  if (!path.ok()) return path.error();
  Webhook updated;
  if (base::Error err = CallJSON(ctx, "PATCH", *path, api::Body::Of(update), updated)) return err;
  return updated;
}

base::Result<WebhookWithKey> Client::RotateWebhookSecret(const base::Context& ctx, const std::string& repo,
                                                         const std::string& id) {
  auto path = RepoPath(repo, {"webhooks", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  WebhookWithKey rotated;
  if (base::Error err = CallJSON(ctx, "POST", *path, std::nullopt, rotated)) return err;
  return rotated;
}

base::Error Client::DeleteWebhook(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = RepoPath(repo, {"webhooks", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

}  // namespace tav::cloudapi
