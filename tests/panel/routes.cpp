// The one table of the test panel's routes. A new route is one line here
// (edition, method, path pattern, who may call it, the scope a personal
// access token needs, handler) and its handler beside the others.
//
// Tavrin Cloud's repository routes carry the owner segment
// (/api/repos/{owner}/{repo}); Tavrin OS's do not (/api/repos/{repo}).
// Within one edition the first route whose pattern and method match answers,
// so fixed paths come before patterns that would also take them.
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// Short aliases keep each row on one line. A row's first field says which edition serves it.
constexpr auto kBoth = Editions::kBoth;
constexpr auto kCloud = Editions::kCloud;
constexpr auto kOS = Editions::kOS;
// Every kPublic row carries an empty scope. kSession appears only on /api/usage. A few kSigned
// rows also need no scope: the profile, the access tokens and the allowed key servers.
constexpr auto kPublic = Access::kPublic;
constexpr auto kSigned = Access::kSigned;
constexpr auto kSession = Access::kSession;
// These are the scopes a personal access token must hold. Reads take kRead and changes take
// kManage, with two exceptions. Scan triggers and package deletes take kWrite. Listing deploy
// tokens or webhooks takes kManage, although it only reads. The scope gates the token alone:
// handlers add their own checks, and GetRepoSettings still demands manage rights under a kRead
// row.
const std::string kRead = "repo:read";
const std::string kWrite = "repo:write";
const std::string kManage = "repo:manage";

// The package route families: /api/<kind>/<plural>/[<owner>/]<repo>/...
const char* const kPackageFamilies[][2] = {
    {"helm", "charts"},    {"pypi", "packages"}, {"ruby", "gems"},  {"cargo", "crates"},
    {"nuget", "packages"}, {"mvn", "artifacts"}, {"mvn", "groups"}, {"npm", "packages"},
    {"npm", "scopes"},     {"docker", "images"}, {"go", "modules"},
};

// Builds the full list, which Routes asks for once. Within the serving edition, a request needs
// both the method and the pattern of a row to match, and earlier rows win.
std::vector<Route> Table() {
  using namespace handlers;
  // Each edition needs its own repository rows because Pattern::Match requires equal segment
  // counts. For example, GET /api/repos/alice/libs/settings has five segments, so it fails the
  // four-part "/api/repos/{owner}/{repo}" and matches "/api/repos/{owner}/{repo}/settings" with
  // owner=alice and repo=libs. Both editions' rows share one handler; RouteRepo reads the "owner"
  // param only in Cloud. Rows that share a path but differ in method do not shadow each other.
  std::vector<Route> table = {
      // Server facts and sign-in (never signed).
      {kOS, "GET", "/api/info", kPublic, "", Info},
      {kBoth, "POST", "/api/auth/login", kPublic, "", Login},
      {kCloud, "POST", "/api/auth/login-preflight", kPublic, "", LoginPreflight},
      {kBoth, "POST", "/api/auth/tokens/refresh", kPublic, "", Refresh},
      {kBoth, "POST", "/api/auth/logout", kPublic, "", Logout},
      {kBoth, "GET", "/cli/auth", kPublic, "", CliAuthPage},

      // Identity and personal access tokens.
      {kBoth, "GET", "/api/profile", kSigned, "", Profile},
      {kBoth, "GET", "/api/profile/access-tokens/current", kSigned, "", CurrentAccessToken},
      {kBoth, "GET", "/api/profile/access-tokens", kSigned, "", ListAccessTokens},
      {kBoth, "POST", "/api/profile/access-tokens", kSigned, "", CreateAccessToken},
      {kBoth, "POST", "/api/profile/access-tokens/{id}/actions/rotate", kSigned, "", RotateAccessToken},
      {kBoth, "DELETE", "/api/profile/access-tokens/{id}", kSigned, "", RevokeAccessToken},

      // Account.
      {kBoth, "GET", "/api/usage", kSession, "", Usage},

      // Maven signing, before any package route: /api/mvn/key-stores/... is not a package list.
      {kBoth, "GET", "/api/mvn/allowed-key-servers", kSigned, "", AllowedKeyServers},
      {kCloud, "GET", "/api/mvn/key-stores/{owner}/{repo}", kSigned, kRead, ListKeyStores},
      {kCloud, "POST", "/api/mvn/key-stores/{owner}/{repo}", kSigned, kManage, AddKeyStore},
      {kCloud, "GET", "/api/mvn/key-stores/{owner}/{repo}/public-keys", kSigned, kRead, ListPublicKeys},
      {kCloud, "POST", "/api/mvn/key-stores/{owner}/{repo}/public-keys", kSigned, kManage, AddPublicKey},
      {kCloud, "DELETE", "/api/mvn/key-stores/{owner}/{repo}/public-keys/{id}", kSigned, kManage, DeletePublicKey},
      {kCloud, "DELETE", "/api/mvn/key-stores/{owner}/{repo}/{id}", kSigned, kManage, DeleteKeyStore},
      {kOS, "GET", "/api/mvn/key-stores/{repo}", kSigned, kRead, ListKeyStores},
      {kOS, "POST", "/api/mvn/key-stores/{repo}", kSigned, kManage, AddKeyStore},
      {kOS, "GET", "/api/mvn/key-stores/{repo}/public-keys", kSigned, kRead, ListPublicKeys},
      {kOS, "POST", "/api/mvn/key-stores/{repo}/public-keys", kSigned, kManage, AddPublicKey},
      {kOS, "DELETE", "/api/mvn/key-stores/{repo}/public-keys/{id}", kSigned, kManage, DeletePublicKey},
      {kOS, "DELETE", "/api/mvn/key-stores/{repo}/{id}", kSigned, kManage, DeleteKeyStore},

      // Repositories, Tavrin Cloud.
      {kCloud, "GET", "/api/repos", kSigned, kRead, ListRepos},
      {kCloud, "POST", "/api/repos", kSigned, kManage, CreateRepo},
      {kCloud, "GET", "/api/repos/{owner}/{repo}", kSigned, kRead, GetRepo},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}", kSigned, kManage, UpdateRepo},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}", kSigned, kManage, DeleteRepo},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/settings", kSigned, kRead, GetRepoSettings},
      {kCloud, "PUT", "/api/repos/{owner}/{repo}/settings", kSigned, kManage, UpdateRepoSettings},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/contents", kSigned, kRead, RepoContents},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/deploy-tokens", kSigned, kManage, ListDeployTokens},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/deploy-tokens", kSigned, kManage, CreateDeployToken},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/deploy-tokens/{id}/actions/rotate", kSigned, kManage,
       RotateDeployToken},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/deploy-tokens/{id}", kSigned, kManage, DeleteDeployToken},

      // Repositories, Tavrin OS.
      {kOS, "GET", "/api/repos", kSigned, kRead, ListRepos},
      {kOS, "POST", "/api/repos", kSigned, kManage, CreateRepo},
      {kOS, "GET", "/api/repos/{repo}", kSigned, kRead, GetRepo},
      {kOS, "PATCH", "/api/repos/{repo}", kSigned, kManage, UpdateRepo},
      {kOS, "DELETE", "/api/repos/{repo}", kSigned, kManage, DeleteRepo},
      {kOS, "GET", "/api/repos/{repo}/settings", kSigned, kRead, GetRepoSettings},
      {kOS, "PUT", "/api/repos/{repo}/settings", kSigned, kManage, UpdateRepoSettings},
      {kOS, "GET", "/api/repos/{repo}/contents", kSigned, kRead, RepoContents},
      {kOS, "GET", "/api/repos/{repo}/deploy-tokens", kSigned, kManage, ListDeployTokens},
      {kOS, "POST", "/api/repos/{repo}/deploy-tokens", kSigned, kManage, CreateDeployToken},
      {kOS, "POST", "/api/repos/{repo}/deploy-tokens/{id}/actions/rotate", kSigned, kManage, RotateDeployToken},
      {kOS, "DELETE", "/api/repos/{repo}/deploy-tokens/{id}", kSigned, kManage, DeleteDeployToken},

      // Vulnerability scans of a version ("/scopes/{scope}" only for scoped npm packages).
      {kBoth, "GET", "/api/security/scans", kSigned, kRead, ListAllScans},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/artifacts/{artifact}/versions/{version}/scan", kSigned, kWrite,
       TriggerScan},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scan", kSigned,
       kWrite, TriggerScan},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/artifacts/{artifact}/versions/{version}/scan-overview", kSigned, kRead,
       ScanOverview},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scan-overview",
       kSigned, kRead, ScanOverview},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/artifacts/{artifact}/versions/{version}/scans", kSigned, kRead,
       ListVersionScans},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scans", kSigned,
       kRead, ListVersionScans},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/scans/{id}", kSigned, kRead, GetScan},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/scans/{id}/findings", kSigned, kRead, ScanFindings},
      {kOS, "POST", "/api/repos/{repo}/artifacts/{artifact}/versions/{version}/scan", kSigned, kWrite, TriggerScan},
      {kOS, "POST", "/api/repos/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scan", kSigned, kWrite,
       TriggerScan},
      {kOS, "GET", "/api/repos/{repo}/artifacts/{artifact}/versions/{version}/scan-overview", kSigned, kRead,
       ScanOverview},
      {kOS, "GET", "/api/repos/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scan-overview", kSigned,
       kRead, ScanOverview},
      {kOS, "GET", "/api/repos/{repo}/artifacts/{artifact}/versions/{version}/scans", kSigned, kRead, ListVersionScans},
      {kOS, "GET", "/api/repos/{repo}/scopes/{scope}/artifacts/{artifact}/versions/{version}/scans", kSigned, kRead,
       ListVersionScans},
      {kOS, "GET", "/api/repos/{repo}/scans/{id}", kSigned, kRead, GetScan},
      {kOS, "GET", "/api/repos/{repo}/scans/{id}/findings", kSigned, kRead, ScanFindings},

      // Retention and Docker cleanup policies, Tavrin Cloud.
      {kCloud, "GET", "/api/repos/{owner}/{repo}/retention-policy", kSigned, kRead, GetRetentionPolicy},
      {kCloud, "PUT", "/api/repos/{owner}/{repo}/retention-policy", kSigned, kManage, UpdateRetentionPolicy},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/retention-policy/status", kSigned, kManage,
       SetRetentionPolicyEnabled},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/retention-policy/actions/run", kSigned, kManage, RunRetentionPolicy},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/retention-policy/actions/preview", kSigned, kManage,
       PreviewRetentionPolicy},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/retention-policy/runs", kSigned, kRead, ListRetentionRuns},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/docker/cleanup-policy", kSigned, kRead, GetCleanupPolicy},
      {kCloud, "PUT", "/api/repos/{owner}/{repo}/docker/cleanup-policy", kSigned, kManage, UpdateCleanupPolicy},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/docker/cleanup-policy/status", kSigned, kManage,
       SetCleanupPolicyEnabled},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/docker/cleanup-policy/actions/run", kSigned, kManage,
       RunCleanupPolicy},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/docker/untagged-manifests", kSigned, kManage,
       DeleteUntaggedManifests},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/docker/orphan-layers", kSigned, kManage, DeleteOrphanLayers},

      // Retention and Docker cleanup policies, Tavrin OS.
      {kOS, "GET", "/api/repos/{repo}/retention-policy", kSigned, kRead, GetRetentionPolicy},
      {kOS, "PUT", "/api/repos/{repo}/retention-policy", kSigned, kManage, UpdateRetentionPolicy},
      {kOS, "PATCH", "/api/repos/{repo}/retention-policy/status", kSigned, kManage, SetRetentionPolicyEnabled},
      {kOS, "POST", "/api/repos/{repo}/retention-policy/actions/run", kSigned, kManage, RunRetentionPolicy},
      {kOS, "POST", "/api/repos/{repo}/retention-policy/actions/preview", kSigned, kManage, PreviewRetentionPolicy},
      {kOS, "GET", "/api/repos/{repo}/retention-policy/runs", kSigned, kRead, ListRetentionRuns},
      {kOS, "GET", "/api/repos/{repo}/docker/cleanup-policy", kSigned, kRead, GetCleanupPolicy},
      {kOS, "PUT", "/api/repos/{repo}/docker/cleanup-policy", kSigned, kManage, UpdateCleanupPolicy},
      {kOS, "PATCH", "/api/repos/{repo}/docker/cleanup-policy/status", kSigned, kManage, SetCleanupPolicyEnabled},
      {kOS, "POST", "/api/repos/{repo}/docker/cleanup-policy/actions/run", kSigned, kManage, RunCleanupPolicy},
      {kOS, "DELETE", "/api/repos/{repo}/docker/untagged-manifests", kSigned, kManage, DeleteUntaggedManifests},
      {kOS, "DELETE", "/api/repos/{repo}/docker/orphan-layers", kSigned, kManage, DeleteOrphanLayers},

      // Collaborators, proxy upstreams, cache and webhooks (Tavrin Cloud only).
      {kCloud, "GET", "/api/repos/{owner}/{repo}/users", kSigned, kRead, ListRepoUsers},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/users/permissions/{user}", kSigned, kManage, GrantRepoPermission},
      {kCloud, "PUT", "/api/repos/{owner}/{repo}/users/permissions/{user}", kSigned, kManage, UpdateRepoPermission},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/users/permissions/{user}", kSigned, kManage, RevokeRepoPermission},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/proxies", kSigned, kRead, ListProxies},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/proxies", kSigned, kManage, CreateProxy},
      {kCloud, "PUT", "/api/repos/{owner}/{repo}/proxies/priorities", kSigned, kManage, SetProxyPriorities},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/proxies/{id}", kSigned, kManage, UpdateProxy},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/proxies/{id}", kSigned, kManage, DeleteProxy},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/proxy", kSigned, kManage, SetProxyEnabled},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/cache", kSigned, kManage, SetCacheEnabled},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/cache", kSigned, kManage, ClearCache},
      {kCloud, "GET", "/api/repos/{owner}/{repo}/webhooks", kSigned, kManage, ListWebhooks},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/webhooks", kSigned, kManage, CreateWebhook},
      {kCloud, "PATCH", "/api/repos/{owner}/{repo}/webhooks/{id}", kSigned, kManage, UpdateWebhook},
      {kCloud, "POST", "/api/repos/{owner}/{repo}/webhooks/{id}/actions/rotate", kSigned, kManage, RotateWebhookSecret},
      {kCloud, "DELETE", "/api/repos/{owner}/{repo}/webhooks/{id}", kSigned, kManage, DeleteWebhook},
  };
  // Packages: one GET and one DELETE route per family and edition.
  for (const auto& family : kPackageFamilies) {
    // For example, {"npm","packages"} gives "/api/npm/packages". Families may share a kind (mvn,
    // npm) or a plural (packages), and each pair still yields its own base.
    std::string base = std::string("/api/") + family[0] + "/" + family[1];
    // The "**" tail also matches nothing, so both "/api/npm/packages/alice/libs" and
    // ".../alice/libs/left-pad/versions" are taken. Only owner and repo reach Params; the tail
    // segments do not.
    table.push_back({kCloud, "GET", base + "/{owner}/{repo}/**", kSigned, kRead, GetPackage});
    // Deleting a package needs kWrite, not kManage.
    table.push_back({kCloud, "DELETE", base + "/{owner}/{repo}/**", kSigned, kWrite, DeletePackage});
    // OS rows drop the owner part, so under OS the path ".../alice/libs" reads as repo=alice, with
    // "libs" falling into the tail.
    table.push_back({kOS, "GET", base + "/{repo}/**", kSigned, kRead, GetPackage});
    table.push_back({kOS, "DELETE", base + "/{repo}/**", kSigned, kWrite, DeletePackage});
  }
  // The package rows are appended after every fixed row, so no "**" tail comes before a fixed path
  // of the same edition.
  return table;
}

}  // namespace

// Built on the first call. A function-local static is initialized once, even when the first calls
// come at the same time.
const std::vector<Route>& Routes() {
  // The vector is never destroyed, so the returned reference stays valid right up to program exit.
  static const std::vector<Route>& routes = *new std::vector<Route>(Table());
  return routes;
}

}  // namespace tav::panel
