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
#include "api/paging/paging.h"
#include "api/panelbackend.h"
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

class Client : public api::PanelBackend, public api::OwnerScoper, public std::enable_shared_from_this<Client> {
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

  // --- Backend: what Tavrin OS does its own way (the rest is PanelBackend's) ---
  base::Result<api::Tokens> Login(const base::Context& ctx, const std::string& user,
                                  const secret::String& password) override;
  base::Error Logout(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<api::Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) override;
  base::Result<std::vector<api::StorageItem>> RepoContents(const base::Context& ctx, const std::string& repo,
                                                           const std::string& path) override;
  base::Result<std::vector<api::Usage>> Usage(const base::Context& ctx) override;
  base::Result<api::Identity> Whoami(const base::Context& ctx, const api::CredentialKind& kind) override;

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
  base::Error SendNoAnswer(const base::Context& ctx, const std::string& method, const std::string& path,
                           const JSONBody& body = std::nullopt) const;

  // The APIError of a failed answer: a failed envelope becomes a problem
  // document, any other body is decoded as it is.
  base::Error Failure(int status, const std::string& body, const errs::CredentialFacts& facts) const;

  base::Result<api::Tokens> SignIn(const base::Context& ctx, const std::string& path, const api::Body& body) const;

 protected:
  // No owner segment, every answer read (a 2xx answer may be a failed
  // envelope), decode failures named with the method and route, and every
  // answer that should carry a secret checked for one.
  api::PanelEdition Edition() const override;

 private:
  std::shared_ptr<httpx::Doer> hc_;
  std::string base_;
  RedactFunc redact_;
};

}  // namespace tav::osapi
