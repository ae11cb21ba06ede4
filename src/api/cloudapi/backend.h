// The capabilities only Tavrin Cloud offers, declared beside their one
// implementation (cloudapi::Client). A command holding an api::Backend asks
// for them at run time; a Tavrin OS backend has none of them.
#pragma once

#include <string>
#include <vector>

#include "api/cloudapi/records.h"
#include "api/paging/paging.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"

namespace tav::cloudapi {

// The upstreams of a proxy repository and its cache.
class ProxyBackend {
 public:
  // Reached by a dynamic cast of an api::Backend; when the cast fails, the command reports the
  // capability as not supported.
  virtual ~ProxyBackend() = default;

  virtual base::Error ClearCache(const base::Context& ctx, const std::string& repo) = 0;
  // Answers with the Proxy that the panel sends back after creation, not the ProxyCreate that was
  // sent.
  virtual base::Result<Proxy> CreateProxy(const base::Context& ctx, const std::string& repo,
                                          const ProxyCreate& proxy) = 0;
  virtual base::Error DeleteProxy(const base::Context& ctx, const std::string& repo, const std::string& id) = 0;
  // Lazy like every list method: a repo name that cannot form a route arrives as the sequence's
  // only error, never as a direct failure.
  virtual base::Seq<Proxy> ListProxies(const base::Context& ctx, const std::string& repo,
                                       const paging::Params& params) = 0;
  // Both switches act on the whole repository, not on one proxy, so neither takes a proxy id.
  virtual base::Error SetCacheEnabled(const base::Context& ctx, const std::string& repo, bool enabled) = 0;
  virtual base::Error SetProxyEnabled(const base::Context& ctx, const std::string& repo, bool enabled) = 0;
  // ids in their new order.
  virtual base::Error SetProxyPriorities(const base::Context& ctx, const std::string& repo,
                                         const std::vector<std::string>& ids) = 0;
  // Sends only the ProxyUpdate and answers with the whole updated Proxy.
  virtual base::Result<Proxy> UpdateProxy(const base::Context& ctx, const std::string& repo, const std::string& id,
                                          const ProxyUpdate& update) = 0;
};

// The collaborators of a repository.
class RepoUserBackend {
 public:
  virtual ~RepoUserBackend() = default;

  // user is passed as one route segment; the answer is the permission the panel recorded, which
  // UpdateRepoPermission does not return.
  virtual base::Result<RepoPermission> GrantRepoPermission(const base::Context& ctx, const std::string& repo,
                                                           const std::string& user,
                                                           const RepoPermission& permission) = 0;
  virtual base::Seq<RepoUser> ListRepoUsers(const base::Context& ctx, const std::string& repo,
                                            const paging::Params& params) = 0;
  // Removes the user's permission on this repository only; the route has no other scope.
  virtual base::Error RevokeRepoPermission(const base::Context& ctx, const std::string& repo,
                                           const std::string& user) = 0;
  virtual base::Error UpdateRepoPermission(const base::Context& ctx, const std::string& repo, const std::string& user,
                                           const RepoPermission& permission) = 0;
};

// The delivery endpoints of a repository.
class WebhookBackend {
 public:
  virtual ~WebhookBackend() = default;

  // Answers with WebhookWithKey, as RotateWebhookSecret does; UpdateWebhook and ListWebhooks
  // answer with plain Webhook.
  virtual base::Result<WebhookWithKey> CreateWebhook(const base::Context& ctx, const std::string& repo,
                                                     const std::string& url) = 0;
  virtual base::Error DeleteWebhook(const base::Context& ctx, const std::string& repo, const std::string& id) = 0;
  virtual base::Seq<Webhook> ListWebhooks(const base::Context& ctx, const std::string& repo,
                                          const paging::Params& params) = 0;
  // Takes no form: the repo and id alone ask for a new secret.
  virtual base::Result<WebhookWithKey> RotateWebhookSecret(const base::Context& ctx, const std::string& repo,
                                                           const std::string& id) = 0;
  virtual base::Result<Webhook> UpdateWebhook(const base::Context& ctx, const std::string& repo, const std::string& id,
                                              const WebhookUpdate& update) = 0;
};

}  // namespace tav::cloudapi
