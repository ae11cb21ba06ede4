// The panel API client of a Tavrin Cloud profile.
//
// Tavrin Cloud serves its API and its registry on different hosts, and every
// repository route carries the owning account: /api/repos/{owner}/{repo}.
// The client is bound to one default owner. When that owner is only a guess
// (the signed-in user), the Factory gives an OwnerNotice, which turns on the
// owner lookup: a read of a repository that answers 404 repoNotFound under
// the default owner searches the repositories the credential can reach and,
// when exactly one other account has one of that name, tells the notice once
// and reads it there. A request that changes or deletes something is never
// sent to an owner the user did not name; it fails with a usage error that
// names the owner found and asks for --owner.
//
//   auto client = cloudapi::Client::New("https://api.tavrin.example", "https://registry.tavrin.example",
//                                       "me", http_client, notice);
//   if (!client.ok()) return client.error();
//   auto repo = (*client)->GetRepo(ctx, "libs");
//
// A client never changes after construction (ForOwner and ForDefaultOwner
// make copies); the owner cache, shared with the copies of ForDefaultOwner,
// has its own lock. Clients are safe for concurrent calls.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend.h"
#include "api/body.h"
#include "api/cloudapi/backend.h"
#include "api/cloudapi/records.h"
#include "api/paging/paging.h"
#include "api/panelbackend.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/url.h"
#include "httpx/client.h"

namespace tav::cloudapi {

// What the client needs of the HTTP client: Do, and Error, which turns an
// answer of status 400 or more into the shared APIError. httpx::Client is one.
using Transport = httpx::Transport;

// Told when the owner lookup learns where a repository lives: the repository
// name, the owner the client was bound to and the owner found.
using OwnerNotice = std::function<void(const std::string& repo, const std::string& owner, const std::string& found)>;

// Answers larger than this are refused.
inline constexpr std::size_t kMaxAnswer = 32u << 20;
// At most this much of an answer that is not read is drained.
inline constexpr std::size_t kDrainAnswer = 65536;

class Client : public api::PanelBackend,
               public api::OwnerScoper,
               public ProxyBackend,
               public RepoUserBackend,
               public WebhookBackend,
               public std::enable_shared_from_this<Client> {
 public:
  // api_url and registry_url must be http(s) URLs without credentials,
  // query or fragment (usage errors name "api_url" or "registry_url");
  // trailing "/" are dropped. An empty or absent owner means not known. With
  // a notice the owner lookup is on.
  static base::Result<std::shared_ptr<Client>> New(const std::string& api_url, const std::string& registry_url,
                                                   const std::optional<std::string>& owner,
                                                   std::shared_ptr<Transport> http, OwnerNotice notice = nullptr);

  // The default owner; empty when not known.
  const std::string& Owner() const { return owner_; }
  // The API base URL, without trailing "/".
  const std::string& APIBase() const { return api_; }

  // An empty owner gives this client; otherwise a copy bound to the owner
  // (checked with api::CheckOwner) without owner lookup: a repository named
  // with its owner is never looked for elsewhere.
  base::Result<std::shared_ptr<api::Backend>> ForOwner(const std::string& owner) override;
  // A copy bound to owner (checked; empty is refused) that shares this
  // client's owner lookup. For a token that signs in without a known owner.
  base::Result<std::shared_ptr<Client>> ForDefaultOwner(const std::string& owner) const;

  // The user name behind the personal access token that signs the requests.
  base::Result<std::string> CurrentUsername(const base::Context& ctx) const;

  // The owner learnt for repo in this process; empty when none is (or the
  // lookup is off). Never sends anything.
  std::string KnownRepoOwner(const std::string& repo) const;
  // The owner of repo when it is not the default owner and exactly one other
  // account the credential reaches has a repository of that name (the notice
  // is told once per name); empty when the lookup is off, the default owner
  // is unknown, or the search finds nothing usable. A usage error when
  // several accounts have one.
  base::Result<std::string> ResolveRepoOwner(const base::Context& ctx, const std::string& repo) const;

  // --- Backend: what Tavrin Cloud does its own way (the rest is PanelBackend's) ---
  base::Result<api::Tokens> Login(const base::Context& ctx, const std::string& user,
                                  const secret::String& password) override;
  base::Error Logout(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<api::Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<std::vector<api::StorageItem>> RepoContents(const base::Context& ctx, const std::string& repo,
                                                           const std::string& path) override;
  base::Result<std::vector<api::Usage>> Usage(const base::Context& ctx) override;
  base::Result<api::Identity> Whoami(const base::Context& ctx, const api::CredentialKind& kind) override;

  // --- ProxyBackend ---
  base::Error ClearCache(const base::Context& ctx, const std::string& repo) override;
  base::Result<Proxy> CreateProxy(const base::Context& ctx, const std::string& repo, const ProxyCreate& proxy) override;
  base::Error DeleteProxy(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Seq<Proxy> ListProxies(const base::Context& ctx, const std::string& repo,
                               const paging::Params& params) override;
  base::Error SetCacheEnabled(const base::Context& ctx, const std::string& repo, bool enabled) override;
  base::Error SetProxyEnabled(const base::Context& ctx, const std::string& repo, bool enabled) override;
  base::Error SetProxyPriorities(const base::Context& ctx, const std::string& repo,
                                 const std::vector<std::string>& ids) override;
  base::Result<Proxy> UpdateProxy(const base::Context& ctx, const std::string& repo, const std::string& id,
                                  const ProxyUpdate& update) override;

  // --- RepoUserBackend ---
  base::Result<RepoPermission> GrantRepoPermission(const base::Context& ctx, const std::string& repo,
                                                   const std::string& user, const RepoPermission& permission) override;
  base::Seq<RepoUser> ListRepoUsers(const base::Context& ctx, const std::string& repo,
                                    const paging::Params& params) override;
  base::Error RevokeRepoPermission(const base::Context& ctx, const std::string& repo, const std::string& user) override;
  base::Error UpdateRepoPermission(const base::Context& ctx, const std::string& repo, const std::string& user,
                                   const RepoPermission& permission) override;

  // --- WebhookBackend ---
  base::Result<WebhookWithKey> CreateWebhook(const base::Context& ctx, const std::string& repo,
                                             const std::string& url) override;
  base::Error DeleteWebhook(const base::Context& ctx, const std::string& repo, const std::string& id) override;
  base::Seq<Webhook> ListWebhooks(const base::Context& ctx, const std::string& repo,
                                  const paging::Params& params) override;
  base::Result<WebhookWithKey> RotateWebhookSecret(const base::Context& ctx, const std::string& repo,
                                                   const std::string& id) override;
  base::Result<Webhook> UpdateWebhook(const base::Context& ctx, const std::string& repo, const std::string& id,
                                      const WebhookUpdate& update) override;

 private:
  struct Private {
    explicit Private() = default;
  };
  struct OwnerLookup;

 public:
  // internal: use New.
  Client(Private, std::shared_ptr<Transport> http, std::string api, std::string registry, std::string owner,
         std::shared_ptr<OwnerLookup> lookup);

 private:
  using JSONBody = std::optional<api::Body>;

  // The owner cache of a client and the copies made by ForDefaultOwner.
  struct OwnerLookup {
    OwnerNotice notice;
    mutable std::mutex mu;
    std::map<std::string, std::string> owners;  // repository name -> owner; filled once per name

    std::string Known(const std::string& repo) const;
  };

  // One answer: its headers and, when it was read, its bytes.
  struct Answer {
    httpx::Header Header;
    std::string Body;
  };

  // /api/repos/{owner}/{repo}/<rest...> with the client's owner, or the
  // usage error of an unknown owner.
  base::Result<std::string> RepoPath(const std::string& repo, const std::vector<std::string>& rest = {}) const {
    return api::RepoRoute(Edition(), repo, rest);
  }

  // One call: the owner rewrite, the send, and at most one resend after a
  // repoNotFound answer. read: whether the answer body is wanted.
  base::Result<Answer> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                            const base::url::Values& query, const JSONBody& body, bool read) const;
  base::Result<std::string> CallRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                                    const base::url::Values& query = {}, const JSONBody& body = std::nullopt) const;
  base::Error CallNoAnswer(const base::Context& ctx, const std::string& method, const std::string& path,
                           const JSONBody& body = std::nullopt) const;
  // Decodes the answer of a call into out.
  template <class T>
  base::Error CallJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                       const JSONBody& body, T& out) const;

  base::Result<Answer> Send(const base::Context& ctx, const std::string& method, const std::string& path,
                            const base::url::Values& query, const std::optional<std::string>& body, bool read) const;

  // The owner lookup's two route steps.
  std::string RouteKnown(const std::string& path) const;
  // A route to send once more, or the error to report.
  base::Result<std::string> RetryOwner(const base::Context& ctx, const std::string& method, const std::string& path,
                                       const base::Error& failure) const;
  // The search for the accounts that have a repository named repo: one
  // owner, nothing, or the usage error of several.
  base::Result<std::string> LookupOwner(const base::Context& ctx, const std::string& repo) const;

  // The row sequence of a paged list at path with its fixed query members.
  template <class Row>
  base::Seq<Row> List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                      const paging::Params& params) const;

  base::Result<api::Tokens> SignIn(const base::Context& ctx, const std::string& path, const api::Body& body) const;

 protected:
  // The owner segment (the client's owner), answers read only when wanted,
  // decode failures as "not the expected JSON", a repository answer without
  // its settings, and the wording of the answers without a secret.
  api::PanelEdition Edition() const override;

 private:
  std::shared_ptr<Transport> http_;
  std::string api_;
  std::string registry_;
  std::string owner_;
  std::shared_ptr<OwnerLookup> lookup_;  // null: no owner lookup
};

}  // namespace tav::cloudapi
