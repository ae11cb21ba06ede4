// Packages, scans, retention, Docker cleanup and Maven signing of the Tavrin
// OS client.
#include "api/osapi/internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::osapi {
namespace {

// Takes a by value so the copy is extended and returned; b's segments follow a's in order.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every route is a list of segments joined by api::JoinPath, whose result can be an error, so each
// builder returns a Result and each caller checks it before any request.
base::Result<std::string> Route(const std::vector<std::string>& head, const std::vector<std::string>& rest = {}) {
  return api::JoinPath(Concat(head, rest));
}

// For repo libs and rest {scans, 42} the segments are api, repos, libs, scans, 42; the repository
// follows repos with no owner segment.
base::Result<std::string> RepoRoute(const std::string& repo, const std::vector<std::string>& rest) {
  return Route({"api", "repos", repo}, rest);
}
// With rest empty the route names the policy itself; status, runs and actions hang below it.
base::Result<std::string> RetentionPath(const std::string& repo, const std::vector<std::string>& rest = {}) {
  return Route({"api", "repos", repo, "retention-policy"}, rest);
}
base::Result<std::string> DockerPath(const std::string& repo, const std::vector<std::string>& rest) {
  return Route({"api", "repos", repo, "docker"}, rest);
}
// Key stores live under api/mvn/key-stores, keyed by the repository, not under the repos routes.
base::Result<std::string> KeyStorePath(const std::string& repo, const std::vector<std::string>& rest = {}) {
  return Route({"api", "mvn", "key-stores", repo}, rest);
}

// Builds the body {"enabled": true} or {"enabled": false} shared by the two PATCH status calls.
api::Body Enabled(bool enabled) {
  return api::Body::Write([&](json::Writer& w) {
    w.BeginObject();
    w.Key("enabled");
    w.Bool(enabled);
    w.EndObject();
  });
}

}  // namespace

// --- packages ---------------------------------------------------------------

base::Result<Client::PackageTargetInfo> Client::PackageTarget(const std::string& repo, const api::RepoType& repo_type,
                                                              api::RouteMode mode, const api::PackageRef& ref) const {
  // Picks the route for the repository's type, the mode and the reference, then renders it for
  // repo with an empty first argument; the path and the route are both returned so callers can
  // send the route's query.
  auto route = api::PackageRouteFor(repo_type, mode, ref);
  if (!route.ok()) return route.error();
  auto path = route->Path("", repo);
  if (!path.ok()) return path.error();
  return PackageTargetInfo{std::move(*path), std::move(*route)};
}

base::Seq<api::PackageItem> Client::ListPackages(const base::Context& ctx, const std::string& repo,
                                                 const api::RepoType& repo_type, const api::PackageRef& ref,
                                                 const api::PackageFilter& filter, const paging::Params& params) {
  // The target goes on as a Result, unchecked here, together with this client's Edition.
  return api::ListPackages(ctx, Edition(), PackageTarget(repo, repo_type, api::RouteMode::kList, ref), filter, params);
}

base::Result<std::vector<api::PackageItem>> Client::ListPackageTags(const base::Context& ctx, const std::string& repo,
                                                                    const api::RepoType& repo_type,
                                                                    const api::PackageRef& ref) {
  return api::ListPackageTags(ctx, Edition(), PackageTarget(repo, repo_type, api::RouteMode::kTags, ref));
}

base::Result<api::PackageItem> Client::GetPackage(const base::Context& ctx, const std::string& repo,
                                                  const api::RepoType& repo_type, const api::PackageRef& ref) {
  // Show mode; the body is decoded by api::DecodePackageItem after CallHeader has already refused
  // non-2xx answers and failed envelopes.
  auto target = PackageTarget(repo, repo_type, api::RouteMode::kShow, ref);
  if (!target.ok()) return target.error();
  auto answer = CallHeader(ctx, "GET", target->Path, target->Route.Query);
  if (!answer.ok()) return answer.error();
  return api::DecodePackageItem(answer->Body);
}

base::Error Client::DeletePackage(const base::Context& ctx, const std::string& repo, const api::RepoType& repo_type,
                                  const api::PackageRef& ref) {
  auto target = PackageTarget(repo, repo_type, api::RouteMode::kDelete, ref);
  if (!target.ok()) return target.error();
  auto answer = CallHeader(ctx, "DELETE", target->Path, target->Route.Query);
  // Any answer body is discarded; success is the call's own success.
  return answer.ok() ? base::Error() : answer.error();
}

// --- scans ------------------------------------------------------------------

base::Result<std::string> Client::ArtifactPath(const api::ArtifactRef& artifact, const std::string& last) const {
  // The scopes pair is added only when Scope is set: repo r, scope s, artifact a, version 1 and
  // last scan give api, repos, r, scopes, s, artifacts, a, versions, 1, scan; with no scope the
  // scopes, s pair is left out.
  std::vector<std::string> rest;
  if (!artifact.Scope.empty()) rest = {"scopes", artifact.Scope};
  return RepoRoute(artifact.Repo, Concat(rest, {"artifacts", artifact.Artifact, "versions", artifact.Version, last}));
}

base::Result<std::string> Client::TriggerScan(const base::Context& ctx, const api::ArtifactRef& artifact) {
  auto path = ArtifactPath(artifact, "scan");
  if (!path.ok()) return path.error();
  // No body is sent; the new scan's id comes from the Location header, not from the answer body.
  auto answer = CallHeader(ctx, "POST", *path);
  if (!answer.ok()) return answer.error();
  return api::ScanIDFromLocation(answer->Header.Get("Location"));
}

base::Result<api::ScanOverview> Client::ScanOverview(const base::Context& ctx, const api::ArtifactRef& artifact) {
  // Same artifact path, ending in scan-overview, read with no query.
  auto path = ArtifactPath(artifact, "scan-overview");
  if (!path.ok()) return path.error();
  api::ScanOverview overview;
  if (base::Error err = GetJSON(ctx, *path, {}, overview)) return err;
  return overview;
}

base::Seq<api::Scan> Client::ListScans(const base::Context& ctx, const api::ArtifactRef& artifact,
                                       const paging::Params& params) {
  // The route is handed to List as a Result, unchecked here, with no fixed query.
  return List<api::Scan>(ctx, ArtifactPath(artifact, "scans"), {}, params);
}

base::Result<api::Scan> Client::GetScan(const base::Context& ctx, const std::string& repo, const std::string& scan_id) {
  // A scan is addressed by repository and id alone, without the artifact path.
  auto path = RepoRoute(repo, {"scans", scan_id});
  if (!path.ok()) return path.error();
  api::Scan scan;
  if (base::Error err = GetJSON(ctx, *path, {}, scan)) return err;
  return scan;
}

base::Seq<api::Finding> Client::ScanFindings(const base::Context& ctx, const std::string& repo,
                                             const std::string& scan_id, const paging::Params& params) {
  // Findings are paged below the scan: api, repos, repo, scans, id, findings.
  return List<api::Finding>(ctx, RepoRoute(repo, {"scans", scan_id, "findings"}), {}, params);
}

base::Seq<api::Scan> Client::ListAllScans(const base::Context& ctx, const api::ScanFilter& filter,
                                          const paging::Params& params) {
  // Empty filter fields are left out of the query; the rest go to List as its fixed query, beside
  // the paging parameters.
  base::url::Values fixed;
  if (!filter.Severity.empty()) fixed.Set("severity", filter.Severity);
  if (!filter.Type.empty()) fixed.Set("repoType", filter.Type);
  if (!filter.RepoName.empty()) fixed.Set("repoName", filter.RepoName);
  return List<api::Scan>(ctx, std::string("/api/security/scans"), std::move(fixed), params);
}

// --- retention --------------------------------------------------------------

base::Result<api::RetentionPolicy> Client::GetRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = RetentionPath(repo);
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  if (base::Error err = GetJSON(ctx, *path, {}, policy)) return err;
  return policy;
}

base::Result<api::RetentionPolicy> Client::UpdateRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                 const api::RetentionPolicyForm& form) {
  auto path = RetentionPath(repo);
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  // PUT of the whole form; the answer is decoded into the returned policy.
  if (base::Error err = SendJSON(ctx, "PUT", *path, api::Body::Of(form), &policy)) return err;
  return policy;
}

base::Result<api::RetentionPolicy> Client::SetRetentionPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                     bool enabled) {
  // Turning the policy on or off is a PATCH of the status subroute with the Enabled body, answered
  // with the policy.
  auto path = RetentionPath(repo, {"status"});
  if (!path.ok()) return path.error();
  api::RetentionPolicy policy;
  if (base::Error err = SendJSON(ctx, "PATCH", *path, Enabled(enabled), &policy)) return err;
  return policy;
}

base::Error Client::RunRetentionPolicy(const base::Context& ctx, const std::string& repo) {
  // Starts a run: POST with no body, and any answer body is ignored.
  auto path = RetentionPath(repo, {"actions", "run"});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "POST", *path);
}

base::Result<api::RetentionPreview> Client::PreviewRetentionPolicy(const base::Context& ctx, const std::string& repo,
                                                                   const api::RetentionPolicyForm& form) {
  // The form goes in a POST to actions/preview and the answer is read as a RetentionPreview rather
  // than a policy.
  auto path = RetentionPath(repo, {"actions", "preview"});
  if (!path.ok()) return path.error();
  api::RetentionPreview preview;
  if (base::Error err = SendJSON(ctx, "POST", *path, api::Body::Of(form), &preview)) return err;
  return preview;
}

base::Seq<api::RetentionRun> Client::ListRetentionRuns(const base::Context& ctx, const std::string& repo,
                                                       const paging::Params& params) {
  return List<api::RetentionRun>(ctx, RetentionPath(repo, {"runs"}), {}, params);
}

// --- Docker cleanup ---------------------------------------------------------

base::Result<api::CleanupPolicy> Client::GetCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = DockerPath(repo, {"cleanup-policy"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  // Read with SendJSON and a GET without body rather than GetJSON, so no query is sent.
  if (base::Error err = SendJSON(ctx, "GET", *path, std::nullopt, &policy)) return err;
  return policy;
}

base::Result<api::CleanupPolicy> Client::UpdateCleanupPolicy(const base::Context& ctx, const std::string& repo,
                                                             const api::CleanupPolicyForm& form) {
  auto path = DockerPath(repo, {"cleanup-policy"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  if (base::Error err = SendJSON(ctx, "PUT", *path, api::Body::Of(form), &policy)) return err;
  return policy;
}

base::Result<api::CleanupPolicy> Client::SetCleanupPolicyEnabled(const base::Context& ctx, const std::string& repo,
                                                                 bool enabled) {
  // Same status pattern as retention, one level deeper: cleanup-policy, status.
  auto path = DockerPath(repo, {"cleanup-policy", "status"});
  if (!path.ok()) return path.error();
  api::CleanupPolicy policy;
  if (base::Error err = SendJSON(ctx, "PATCH", *path, Enabled(enabled), &policy)) return err;
  return policy;
}

base::Error Client::RunCleanupPolicy(const base::Context& ctx, const std::string& repo) {
  auto path = DockerPath(repo, {"cleanup-policy", "actions", "run"});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "POST", *path);
}

base::Error Client::DeleteOrphanLayers(const base::Context& ctx, const std::string& repo) {
  // Nothing is decoded: success of the DELETE is the result.
  auto path = DockerPath(repo, {"orphan-layers"});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

base::Result<api::UntaggedCleanup> Client::DeleteUntaggedManifests(const base::Context& ctx, const std::string& repo) {
  auto path = DockerPath(repo, {"untagged-manifests"});
  if (!path.ok()) return path.error();
  api::UntaggedCleanup result;
  // Unlike the orphan layers call, this DELETE's answer is decoded, into an UntaggedCleanup.
  if (base::Error err = SendJSON(ctx, "DELETE", *path, std::nullopt, &result)) return err;
  return result;
}

// --- Maven signing ----------------------------------------------------------

base::Result<std::vector<api::AllowedKeyServer>> Client::AllowedKeyServers(const base::Context& ctx) {
  // Decoded here by hand: the body must parse, and a value that is neither a list nor null is
  // refused with its kind named before FromJSON runs; every decode failure is wrapped with GET and
  // the path.
  const std::string path = "/api/mvn/allowed-key-servers";
  auto answer = CallHeader(ctx, "GET", path);
  if (!answer.ok()) return answer.error();
  auto value = paging::Parse(answer->Body);
  // Holds the parse error, or nothing when parsing worked; later steps run only while it is empty.
  base::Error err = value.ok() ? base::Error() : value.error();
  if (!err && value->kind() != paging::Kind::kArray && !value->IsNull()) {
    err = base::Errorf("json: cannot unmarshal %s into a list", paging::KindName(value->kind()));
  }
  std::vector<api::AllowedKeyServer> servers;
  if (!err) err = paging::FromJSON(*value, servers);
  if (err) return base::Errorf("GET %s: decoding the answer: %w", path, err);
  return servers;
}

base::Seq<api::KeyStore> Client::ListKeyStores(const base::Context& ctx, const std::string& repo,
                                               const paging::Params& params) {
  // Lists the repository's key stores, paged by List.
  return List<api::KeyStore>(ctx, KeyStorePath(repo), {}, params);
}

base::Result<api::KeyStore> Client::AddKeyStore(const base::Context& ctx, const std::string& repo,
                                                const std::string& allowed_key_server_id) {
  auto path = KeyStorePath(repo);
  if (!path.ok()) return path.error();
  // The JSON name spells Keyserver with a lower-case s, unlike the parameter.
  auto body = api::Body::Members({{"allowedKeyserverId", allowed_key_server_id}});
  api::KeyStore store;
  if (base::Error err = SendJSON(ctx, "POST", *path, body, &store)) return err;
  return store;
}

base::Error Client::DeleteKeyStore(const base::Context& ctx, const std::string& repo, const std::string& id) {
  // A key store is deleted by its id appended after the repository segment.
  auto path = KeyStorePath(repo, {id});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

base::Seq<api::PublicKey> Client::ListPublicKeys(const base::Context& ctx, const std::string& repo,
                                                 const paging::Params& params) {
  // Public keys are a sub-collection of the repository's key stores route.
  return List<api::PublicKey>(ctx, KeyStorePath(repo, {"public-keys"}), {}, params);
}

base::Result<api::PublicKey> Client::AddPublicKey(const base::Context& ctx, const std::string& repo,
                                                  const std::string& armored_key) {
  auto path = KeyStorePath(repo, {"public-keys"});
  if (!path.ok()) return path.error();
  // The armored key text is sent as given, with no check here.
  auto body = api::Body::Members({{"armoredKey", armored_key}});
  api::PublicKey key;
  if (base::Error err = SendJSON(ctx, "POST", *path, body, &key)) return err;
  return key;
}

base::Error Client::DeletePublicKey(const base::Context& ctx, const std::string& repo, const std::string& id) {
  // Repo r and id 7 give the segments api, mvn, key-stores, r, public-keys, 7.
  auto path = KeyStorePath(repo, {"public-keys", id});
  if (!path.ok()) return path.error();
  return SendNoAnswer(ctx, "DELETE", *path);
}

}  // namespace tav::osapi
