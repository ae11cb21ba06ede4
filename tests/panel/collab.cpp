// Tavrin Cloud collaboration: the collaborators of a repository, the
// upstreams of a proxy repository with their order, the proxy and cache
// switches, and webhooks with the key that signs their deliveries.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// Resolves the route's repository and refuses unless the caller may manage it. Every mutating
// handler here, and ListWebhooks, starts with it, while ListRepoUsers and ListProxies need only
// RouteRepo.
Repo& ManagedRepo(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  return r;
}

// A collaborator with a zero (unrecorded) time is listed with a fixed date instead.
base::Time Added(const base::Time& t) { return t.IsZero() ? base::Time::Date(2026, 2, 1) : t; }

// Missing or null flags read as false, so a body of {} grants no right. UpdateRepoPermission
// therefore replaces all three flags, not only those sent.
Permission PermissionOf(const nlohmann::json& body) {
  Permission p;
  p.CanRead = BoolMember(body, "canRead").value_or(false);
  p.CanWrite = BoolMember(body, "canWrite").value_or(false);
  p.CanManage = BoolMember(body, "canManage").value_or(false);
  return p;
}

// An empty username is shown as null, and the password itself is never returned, only whether one
// is set.
json UpstreamJSON(const Upstream& u) {
  return {{"id", u.ID},
          {"url", u.URL},
          {"active", u.Active},
          {"sslValidationDisabled", u.SSLValidationDisabled},
          {"connectionTimeout", u.ConnectionTimeout},
          {"privateProxy", u.PrivateProxy},
          {"username", u.Username.empty() ? json(nullptr) : json(u.Username)},
          {"hasPassword", !u.Password.empty()}};
}

Upstream& FindUpstream(Repo& r, const std::string& id) {
  for (auto& u : r.Upstreams) {
    if (u.ID == id) return u;
  }
  // An unknown id ends the request with 404, so callers use the returned reference without
  // checking.
  throw Refuse(404, "proxyNotFound", base::Sprintf("Upstream '%s' not found.", id));
}

// Upstream timeouts are 1 to 3600 inclusive, while UpdateWebhook checks its own range of 1 to
// 60000.
void CheckTimeoutSeconds(int64_t seconds) {
  if (seconds < 1 || seconds > 3600) throw Invalid("connectionTimeout", "Range", "must be between 1 and 3600");
}

json WebhookJSON(const Webhook& w, bool with_key) {
  json j = {{"id", w.ID},
            {"url", w.URL},
            {"enabled", w.Enabled},
            {"sslValidationDisabled", w.SSLValidationDisabled},
            {"connectionTimeout", w.ConnectionTimeout},
            {"createdAt", TimeJSON(w.CreatedAt)}};
  // The secret key is included only in the answers to creating and rotating a webhook, never in
  // lists or updates.
  if (with_key) j["secretKey"] = w.SecretKey;
  return j;
}

Webhook& FindWebhook(Repo& r, const std::string& id) {
  for (auto& w : r.Webhooks) {
    if (w.ID == id) return w;
  }
  throw Refuse(404, "webhookNotFound", base::Sprintf("Webhook '%s' not found.", id));
}

// The service posts only to public web addresses.
void CheckReceiver(const std::string& url) {
  std::string lower = base::ToLower(url);
  bool web = base::HasPrefix(lower, "https://") || base::HasPrefix(lower, "http://");
  std::string rest = lower.substr(lower.find("//") == std::string::npos ? 0 : lower.find("//") + 2);
  if (!web || base::HasPrefix(rest, "127.") || base::HasPrefix(rest, "localhost") ||
      base::HasPrefix(rest, "169.254.") || base::HasPrefix(rest, "10.") || base::HasPrefix(rest, "[::1]")) {
    throw Invalid("url", "InvalidUrl", "must be a public http or https address");
  }
}

}  // namespace

namespace handlers {

// ---- Collaborators ----

void ListRepoUsers(Exchange& x) {
  Repo& r = RouteRepo(x);
  std::vector<json> rows;
  // The owner is always the first row, with every right, and is not stored in Users.
  rows.push_back({{"username", r.Owner},
                  {"canRead", true},
                  {"canWrite", true},
                  {"canManage", true},
                  {"createdAt", TimeJSON(r.CreatedAt)},
                  {"owner", true}});
  for (const auto& [name, p] : r.Users) {
    rows.push_back({{"username", name},
                    {"canRead", p.CanRead},
                    {"canWrite", p.CanWrite},
                    {"canManage", p.CanManage},
                    {"createdAt", TimeJSON(Added(p.CreatedAt))},
                    {"owner", false}});
  }
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

void GrantRepoPermission(Exchange& x) {
  Repo& r = ManagedRepo(x);
  std::string user = x.Param("user");
  // An unknown account gets 404 before a duplicate gets 409, and the owner counts as already
  // having access.
  if (!x.Data().FindAccount(user)) throw Refuse(404, "userNotFound", base::Sprintf("User '%s' not found.", user));
  if (user == r.Owner || r.Users.count(user)) {
    throw Refuse(409, "collaboratorExists", base::Sprintf("User '%s' already has access.", user));
  }
  Permission p = PermissionOf(x.BodyObject());
  // The grant time is set here and carried over by UpdateRepoPermission, so updates never change
  // it.
  p.CreatedAt = x.Now();
  r.Users[user] = p;
  x.JSON(201, {{"canRead", p.CanRead}, {"canWrite", p.CanWrite}, {"canManage", p.CanManage}});
}

void UpdateRepoPermission(Exchange& x) {
  Repo& r = ManagedRepo(x);
  std::string user = x.Param("user");
  auto it = r.Users.find(user);
  if (it == r.Users.end()) {
    throw Refuse(404, "collaboratorNotFound", base::Sprintf("User '%s' has no access.", user));
  }
  Permission p = PermissionOf(x.BodyObject());
  p.CreatedAt = it->second.CreatedAt;
  it->second = p;
  x.NoContent();
}

void RevokeRepoPermission(Exchange& x) {
  Repo& r = ManagedRepo(x);
  std::string user = x.Param("user");
  // erase returns the number of entries removed, and 0 means the user had no access.
  if (!r.Users.erase(user)) {
    throw Refuse(404, "collaboratorNotFound", base::Sprintf("User '%s' has no access.", user));
  }
  x.NoContent();
}

// ---- Proxy upstreams and cache ----

void ListProxies(Exchange& x) {
  Repo& r = RouteRepo(x);
  x.Page(r.Upstreams.size(), [&](std::size_t i) { return UpstreamJSON(r.Upstreams[i]); });
}

void CreateProxy(Exchange& x) {
  Repo& r = ManagedRepo(x);
  nlohmann::json body = x.BodyObject();
  Upstream u;
  u.URL = StringMember(body, "url").value_or("");
  if (base::TrimSpace(u.URL).empty()) throw Invalid("url", "NotBlank", "must not be blank");
  // Defaults on create are active, validation on and not private; connectionTimeout keeps
  // Upstream's own default when absent.
  u.Active = BoolMember(body, "active").value_or(true);
  u.SSLValidationDisabled = BoolMember(body, "sslValidationDisabled").value_or(false);
  if (auto t = IntMember(body, "connectionTimeout")) {
    CheckTimeoutSeconds(*t);
    u.ConnectionTimeout = *t;
  }
  u.PrivateProxy = BoolMember(body, "privateProxy").value_or(false);
  u.Username = StringMember(body, "username").value_or("");
  u.Password = StringMember(body, "password").value_or("");
  u.ID = x.NewID();
  r.Upstreams.push_back(u);
  x.JSON(201, UpstreamJSON(u));
}

void UpdateProxy(Exchange& x) {
  Repo& r = ManagedRepo(x);
  Upstream& u = FindUpstream(r, x.Param("id"));
  nlohmann::json body = x.BodyObject();
  // Changes go into a copy that is assigned only after every field has been read and checked, so a
  // refused timeout or a mistyped member leaves the upstream unchanged. The URL cannot be changed
  // here.
  Upstream next = u;
  if (auto v = BoolMember(body, "active")) next.Active = *v;
  if (auto v = BoolMember(body, "sslValidationDisabled")) next.SSLValidationDisabled = *v;
  if (auto v = IntMember(body, "connectionTimeout")) {
    CheckTimeoutSeconds(*v);
    next.ConnectionTimeout = *v;
  }
  if (auto v = BoolMember(body, "privateProxy")) next.PrivateProxy = *v;
  if (auto v = StringMember(body, "username")) next.Username = *v;
  if (auto v = StringMember(body, "password")) next.Password = *v;
  u = next;
  x.JSON(200, UpstreamJSON(u));
}

void DeleteProxy(Exchange& x) {
  Repo& r = ManagedRepo(x);
  Upstream& u = FindUpstream(r, x.Param("id"));
  // Erases the element at u's address; FindUpstream has already ensured it exists.
  r.Upstreams.erase(std::find_if(r.Upstreams.begin(), r.Upstreams.end(), [&](const Upstream& e) { return &e == &u; }));
  x.NoContent();
}

void SetProxyPriorities(Exchange& x) {
  Repo& r = ManagedRepo(x);
  // The body is a bare JSON array such as ["u2","u1"], not an object.
  nlohmann::json body = x.Req().JSON();
  if (!body.is_array()) throw Invalid("priorities", "TypeMismatch", "must be an array of upstream ids");
  std::vector<std::string> ids;
  for (const auto& id : body) {
    if (!id.is_string()) throw Invalid("priorities", "TypeMismatch", "must be an array of upstream ids");
    ids.push_back(id.get<std::string>());
  }
  std::set<std::string> given(ids.begin(), ids.end());
  std::set<std::string> have;
  for (const auto& u : r.Upstreams) have.insert(u.ID);
  // The set comparison checks that the ids are the same, and the size comparison catches
  // duplicates: with upstreams a and b, ["a","b","a"] has the right set but three entries and is
  // refused.
  if (given != have || ids.size() != have.size()) {
    throw Invalid("priorities", "InvalidValue", "must name every upstream of the repository once");
  }
  std::vector<Upstream> ordered;
  // Every upstream is copied in the given order into a new vector before the old one is replaced,
  // since FindUpstream returns references into that old vector.
  for (const auto& id : ids) ordered.push_back(FindUpstream(r, id));
  r.Upstreams = std::move(ordered);
  x.NoContent();
}

void SetProxyEnabled(Exchange& x) {
  Repo& r = ManagedRepo(x);
  // The flag is required: an absent or null value gets 400 NotNull, and a non-boolean gets
  // TypeMismatch.
  auto v = BoolMember(x.BodyObject(), "proxyEnabled");
  if (!v) throw Invalid("proxyEnabled", "NotNull", "must not be null");
  r.ProxyEnabled = *v;
  x.NoContent();
}

void SetCacheEnabled(Exchange& x) {
  Repo& r = ManagedRepo(x);
  auto v = BoolMember(x.BodyObject(), "cacheEnabled");
  if (!v) throw Invalid("cacheEnabled", "NotNull", "must not be null");
  r.CacheEnabled = *v;
  x.NoContent();
}

void ClearCache(Exchange& x) {
  Repo& r = ManagedRepo(x);
  // Only the number of clears is recorded, and the answer is 202 with an empty object.
  ++r.CacheClears;
  x.JSON(202, json::object());
}

// ---- Webhooks ----

void ListWebhooks(Exchange& x) {
  Repo& r = ManagedRepo(x);
  x.Page(r.Webhooks.size(), [&](std::size_t i) { return WebhookJSON(r.Webhooks[i], false); });
}

void CreateWebhook(Exchange& x) {
  Repo& r = ManagedRepo(x);
  std::string url = StringMember(x.BodyObject(), "url").value_or("");
  // The URL is checked before anything is created, so a refused URL makes no webhook and no
  // secret; the enabled flag, validation and timeout keep Webhook's defaults.
  CheckReceiver(url);
  Webhook w;
  w.ID = x.NewID();
  w.URL = url;
  w.SecretKey = x.NewSecret("whsec_");
  w.CreatedAt = x.Now();
  r.Webhooks.push_back(w);
  x.JSON(201, WebhookJSON(w, true));
}

void UpdateWebhook(Exchange& x) {
  Repo& r = ManagedRepo(x);
  Webhook& w = FindWebhook(r, x.Param("id"));
  nlohmann::json body = x.BodyObject();
  // Uses the same copy-then-assign as UpdateProxy; the URL and the key cannot be changed here.
  Webhook next = w;
  if (auto v = BoolMember(body, "enabled")) next.Enabled = *v;
  if (auto v = BoolMember(body, "sslValidationDisabled")) next.SSLValidationDisabled = *v;
  if (auto v = IntMember(body, "connectionTimeout")) {
    if (*v < 1 || *v > 60000) throw Invalid("connectionTimeout", "Range", "must be between 1 and 60000");
    next.ConnectionTimeout = *v;
  }
  w = next;
  x.JSON(200, WebhookJSON(w, false));
}

void RotateWebhookSecret(Exchange& x) {
  Repo& r = ManagedRepo(x);
  Webhook& w = FindWebhook(r, x.Param("id"));
  // The new key replaces the old one, and only this answer shows it.
  w.SecretKey = x.NewSecret("whsec_");
  x.JSON(200, WebhookJSON(w, true));
}

void DeleteWebhook(Exchange& x) {
  Repo& r = ManagedRepo(x);
  Webhook& w = FindWebhook(r, x.Param("id"));
  r.Webhooks.erase(std::find_if(r.Webhooks.begin(), r.Webhooks.end(), [&](const Webhook& e) { return &e == &w; }));
  x.NoContent();
}

}  // namespace handlers

}  // namespace tav::panel
