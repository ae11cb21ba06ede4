// The request authorizer: decides, request by request, whether a request to
// the panel API is signed, and signs it with Authorization: Bearer and the
// token of the profile. Requests to another origin are never touched; the
// sign-in routes under /api/auth are never signed (an Authorization header on
// them is removed); a token placed in the request's context with WithToken
// overrides the profile's token (a login checks a new credential this way
// before storing it).
//
//   auto az = auth::NewAuthorizer(api_url, [source](const base::Context&) { return source; });
//   options.Authorizer = *az;    // httpx::ClientOptions
//   client->Do(auth::WithToken(ctx, new_token), whoami_request);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/source.h"
#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "httpx/client.h"
#include "secrets/secret/secret.h"

namespace tav::auth {

// Gives the token source on demand; whether it is built once or per call is
// the caller's choice. ErrNoCredentials sends the request unsigned.
using SourceFunc = std::function<base::Result<std::shared_ptr<TokenSource>>(const base::Context&)>;

class Authorizer : public httpx::Authorizer {
 public:
  Authorizer(base::url::URL api, std::string prefix, SourceFunc source)
      : api_(std::move(api)), prefix_(std::move(prefix)), source_(std::move(source)) {}

  base::Error Authorize(const base::Context& ctx, httpx::Request& req) override;
  // Whether a request to u is signed: same origin as the API and not a
  // sign-in route.
  bool Signs(const base::url::URL& u) const;
  // The API URL's path, cleaned, without a trailing "/"; empty at the root.
  const std::string& Prefix() const { return prefix_; }

 private:
  base::url::URL api_;
  std::string prefix_;
  SourceFunc source_;
};

// Fails with "the panel API URL %q is not a valid URL" when the URL does not
// parse or has no host.
base::Result<std::shared_ptr<Authorizer>> NewAuthorizer(const std::string& api_url, SourceFunc source);

// A context whose requests are signed with token instead of the profile's.
base::Context WithToken(const base::Context& ctx, const secret::String& token);
// The override token; present only when one that is not empty was set.
std::optional<secret::String> OverrideFrom(const base::Context& ctx);

}  // namespace tav::auth
