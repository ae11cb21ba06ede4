// The signer the command frame hands its HTTP client, and the credential
// guard of long-lived processes.
//
// LazyAuthorizer costs nothing until the first request that needs signing:
// then it resolves the profile, builds the request Authorizer and the token
// source, and keeps both. In a long-lived process (the MCP server) the
// CredentialGuard sits between the token source and the signer: it refuses
// to send a browser sign-in token that has expired, and after the server
// answered 401 to a token it does not send that same token again for a
// minute. A new sign-in (a different token) is picked up at once.
//
//   auto lazy = std::make_shared<auth::LazyAuthorizer>(auth::LazyOptions{
//       .Resolve = [f] { ... the profile, or nothing when no host is selected ... },
//       .BuildSource = [f](const base::Context& ctx, const auth::Profile& p) { ... auth::NewSource(...) ... },
//       .LongLived = f->LongLived});
//   client_options.Authorizer = lazy;
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/authorizer.h"
#include "auth/source.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "httpx/client.h"

namespace tav::auth {

class CredentialGuard {
 public:
  // now: the clock; the system clock when absent.
  explicit CredentialGuard(std::function<base::Time()> now = nullptr) : now_(std::move(now)) {}

  // Approves the token for host, or refuses it with an authentication error:
  // an expired token that is not a session, or the token the server refused
  // with 401 less than a minute ago. Once the minute is over, one request
  // with it is let through.
  base::Error Check(const std::string& host, const Token& token);
  // Takes note of an answer to a signed request: a 401 records the bearer
  // token for a minute (true is returned); any other status clears the
  // record of that token.
  bool Observe(std::string_view authorization, int status);

 private:
  base::Time Now() const { return now_ ? now_() : base::Time::Now(); }

  std::function<base::Time()> now_;
  std::mutex mu_;
  bool recorded_ = false;
  std::array<uint8_t, 32> refused_{};  // SHA-256 of the refused token
  base::Time until_;
};

// The profile the lazy signer works for.
struct Profile {
  std::string Host;    // the profile key
  std::string APIURL;  // the panel API URL
};

struct LazyOptions {
  // The profile; nothing when no host is selected (requests then go
  // unsigned). An error is returned from Authorize and nothing is kept.
  std::function<base::Result<std::optional<Profile>>()> Resolve;
  // A new token source for the profile (the credential store, the fallback
  // hosts, NewSource). Called under the signer's lock, so at most one is
  // built at a time.
  std::function<base::Result<std::shared_ptr<TokenSource>>(const base::Context&, const Profile&)> BuildSource;
  bool LongLived = false;           // guard the credential (the MCP server)
  std::function<base::Time()> Now;  // the guard's clock; the system clock when absent
};

class LazyAuthorizer : public httpx::Authorizer, public httpx::ResponseObserver {
 public:
  explicit LazyAuthorizer(LazyOptions opts) : opts_(std::move(opts)), guard_(opts_.Now) {}

  base::Error Authorize(const base::Context& ctx, httpx::Request& req) override;
  // Long-lived only: a 401 to a signed request drops the kept token source,
  // so the next request reads the stored credential again.
  void Observe(const httpx::Request& req, const httpx::Response& resp) override;

  // The kept token source, built for profile when there is none.
  base::Result<std::shared_ptr<TokenSource>> Source(const base::Context& ctx, const Profile& profile);
  // Forgets the kept token source.
  void DropSource();

 private:
  // Two attempts: a token the guard refuses drops the source, and the next
  // attempt reads the stored credential again.
  base::Result<std::shared_ptr<TokenSource>> GuardedSource(const base::Context& ctx, const Profile& profile);

  const LazyOptions opts_;
  CredentialGuard guard_;
  std::mutex mu_;
  std::shared_ptr<auth::Authorizer> az_;
  std::shared_ptr<TokenSource> source_;
};

}  // namespace tav::auth
