// Proxies, collaborators and webhooks: the capabilities only the Tavrin
// Cloud client has.
#include "api/cloudapi/internal.h"
#include "api/segments.h"
#include "errs/errs.h"

namespace tav::cloudapi {
namespace {

// Builds a one-member object such as {"proxyEnabled":true}; member names the flag, so one helper
// serves both the proxy switch and the cache switch. The lambda captures by reference, and that
// holds because Body::Write calls it before it returns.
api::Body Enabled(std::string_view member, bool enabled) {
  return api::Body::Write([&](json::Writer& w) {
    w.BeginObject();
    w.Key(member);
    w.Bool(enabled);
    w.EndObject();
  });
}

}  // namespace

// --- proxies and the cache --------------------------------------------------

base::Seq<Proxy> Client::ListProxies(const base::Context& ctx, const std::string& repo, const paging::Params& params) {
  // RepoPath's result goes to List unchecked, so a repo name that cannot form a path becomes the
  // sequence's only error rather than a direct failure.
  return List<Proxy>(ctx, RepoPath(repo, {"proxies"}), {}, params);
}

// Each call that is not a list builds its path first; if RepoPath fails, that error is returned
// and no request is sent.
base::Result<Proxy> Client::CreateProxy(const base::Context& ctx, const std::string& repo, const ProxyCreate& proxy) {
  auto path = RepoPath(repo, {"proxies"});
  if (!path.ok()) return path.error();
  Proxy created;
  // created is handed back only when CallJSON returns no error; on failure the error replaces it.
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

// The flag uses the singular "proxy" route, which is a different path from the "proxies"
// collection.
base::Error Client::SetProxyEnabled(const base::Context& ctx, const std::string& repo, bool enabled) {
  auto path = RepoPath(repo, {"proxy"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PATCH", *path, Enabled("proxyEnabled", enabled));
}

base::Error Client::SetProxyPriorities(const base::Context& ctx, const std::string& repo,
                                       const std::vector<std::string>& ids) {
  // The body is the ids as a JSON array in the caller's order, so {"b","a"} is sent as ["b","a"].
  auto path = RepoPath(repo, {"proxies", "priorities"});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "PUT", *path, api::Body::Of(ids));
}

// The cache has one route: PATCH here switches the flag, and DELETE in ClearCache empties the
// cache.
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
  // user becomes one segment after users/permissions. Grant, update and revoke use this same route
  // and differ only in method: POST, PUT and DELETE.
  auto path = RepoPath(repo, {"users", "permissions", user});
  if (!path.ok()) return path.error();
  RepoPermission granted;
  // Only grant decodes an answer; UpdateRepoPermission's PUT returns nothing to the caller.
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
  // A one-member object {"url": ...}; Members writes the url as a JSON string and escapes it where
  // needed.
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
  // Each segment is passed separately, which gives webhooks, id, actions, rotate under the
  // repository's path.
  auto path = RepoPath(repo, {"webhooks", id, "actions", "rotate"});
  if (!path.ok()) return path.error();
  WebhookWithKey rotated;
  // std::nullopt sends the POST without a body; the new key comes back only in the answer.
  if (base::Error err = CallJSON(ctx, "POST", *path, std::nullopt, rotated)) return err;
  return rotated;
}

base::Error Client::DeleteWebhook(const base::Context& ctx, const std::string& repo, const std::string& id) {
  auto path = RepoPath(repo, {"webhooks", id});
  if (!path.ok()) return path.error();
  return CallNoAnswer(ctx, "DELETE", *path);
}

}  // namespace tav::cloudapi
