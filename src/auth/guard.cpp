/*
 * Guards and lazily builds request signing. CredentialGuard keeps at most one record of a refused
 * token, its SHA-256 digest plus a deadline, under its own mutex: Observe writes the record on a
 * 401 and clears it on any other answer to the same token, and Check reads it before a token is
 * sent. LazyAuthorizer resolves the profile and builds the request Authorizer on the first
 * Authorize call, then keeps it. In long-lived mode every token goes through GuardedSource, and
 * Observe drops the kept source after a 401 so the next request reads the stored credential again.
 */
#include "auth/guard.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "platform/hash.h"

namespace tav::auth {

namespace {

constexpr base::Duration kRefusalMinute = std::chrono::minutes(1);

// Tokens are compared by digest, so the guard keeps no token value; at most 32 bytes of HashOf's
// result are copied, and a shorter result leaves the rest zero.
std::array<uint8_t, 32> Digest(std::string_view value) {
  std::array<uint8_t, 32> out{};
  std::string sum = platform::HashOf("sha256", value);
  std::copy_n(sum.begin(), std::min(sum.size(), out.size()), out.begin());
  return out;
}

}  // namespace

base::Error CredentialGuard::Check(const std::string& host, const Token& token) {
  const base::Time now = Now();
  // The comparison is "not before", so a token expiring exactly now is already refused; sessions
  // are skipped here.
  if (token.Kind != kKindSession && !token.ExpiresAt.IsZero() && !now.Before(token.ExpiresAt)) {
    return errs::Authf(
        "the browser sign-in of %s expired at %s, so tav does not send it; run `tav auth login` in a terminal (the MCP "
        "server picks the new sign-in up without a restart), or set TAVRIN_TOKEN to a personal access token and "
        "restart it",
        host, base::FormatRFC3339(token.ExpiresAt));
  }
  const auto digest = Digest(token.Value.Reveal());
  std::lock_guard<std::mutex> lock(mu_);
  // A different token, such as a new sign-in, is approved and wipes the record, so the old token
  // is approved again later too.
  if (!recorded_ || refused_ != digest) {
    recorded_ = false;
    refused_.fill(0);
    until_ = base::Time();
    return {};
  }
  if (now.Before(until_)) {
    return errs::Authf(
        "the server refused the credential of %s (HTTP 401), so tav sends no request with it until %s; run `tav auth "
        "login` in a terminal (the MCP server picks the new sign-in up without a restart), or set TAVRIN_TOKEN to a "
        "personal access token and restart it",
        host, base::FormatRFC3339(until_));
  }
  // After the rest one request is let through and the deadline moves a minute ahead: a 401
  // observed at T refuses until T+60s, a check at T+60s passes and sets T+120s, and a second check
  // at T+60s is refused unless a good answer cleared the record.
  until_ = now.Add(kRefusalMinute);
  return {};
}

bool CredentialGuard::Observe(std::string_view authorization, int status) {
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix match is case-sensitive and the token part must not be empty, so "Bearer", "bearer
  // x" and "Basic x" are ignored.
  if (!base::HasPrefix(authorization, kBearer) || authorization.size() == kBearer.size()) return false;
  const auto digest = Digest(authorization.substr(kBearer.size()));
  const base::Time now = Now();
  std::lock_guard<std::mutex> lock(mu_);
  // A 401 replaces any earlier record, even one for another token.
  if (status == 401) {
    recorded_ = true;
    refused_ = digest;
    until_ = now.Add(kRefusalMinute);
    return true;
  }
  // Only a good answer to the same token clears the record; other tokens' answers leave it alone.
  if (recorded_ && refused_ == digest) {
    recorded_ = false;
    refused_.fill(0);
    until_ = base::Time();
  }
  return false;
}

// az_ is copied under the lock and the lock is released before az->Authorize, because the getter
// it calls goes through Source, which takes the same mutex.
base::Error LazyAuthorizer::Authorize(const base::Context& ctx, httpx::Request& req) {
  std::shared_ptr<auth::Authorizer> az;
  {
    std::lock_guard<std::mutex> lock(mu_);
    az = az_;
  }
  if (!az) {
    if (!opts_.Resolve) return base::Error::New("internal error: the signer cannot resolve the profile");
    auto profile = opts_.Resolve();
    if (!profile.ok()) return profile.error();
    // Nothing is kept when there is no host or Resolve fails, so the next call resolves again.
    if (!*profile) return {};  // no host selected: sent without a credential
    // The profile is copied into the getter, which outlives this call.
    Profile p = **profile;
    SourceFunc getter;
    if (opts_.LongLived) {
      getter = [this, p](const base::Context& c) { return GuardedSource(c, p); };
    } else {
      getter = [this, p](const base::Context& c) { return Source(c, p); };
    }
    auto built = NewAuthorizer(p.APIURL, std::move(getter));
    if (!built.ok()) return built.error();
    az = *built;
    std::lock_guard<std::mutex> lock(mu_);
    az_ = az;
  }
  return az->Authorize(ctx, req);
}

// Short-lived processes never consult the guard; the guard returns true only for a 401 to a bearer
// token.
void LazyAuthorizer::Observe(const httpx::Request& req, const httpx::Response& resp) {
  if (!opts_.LongLived) return;
  if (guard_.Observe(req.Header.Get("Authorization"), resp.StatusCode)) DropSource();
}

// BuildSource runs under mu_, so concurrent callers share one build; a failed build is not kept
// and is retried on the next call.
base::Result<std::shared_ptr<TokenSource>> LazyAuthorizer::Source(const base::Context& ctx, const Profile& profile) {
  std::lock_guard<std::mutex> lock(mu_);
  if (source_) return source_;
  if (!opts_.BuildSource) return base::Error::New("internal error: the signer cannot build a token source");
  auto built = opts_.BuildSource(ctx, profile);
  if (!built.ok()) return built.error();
  source_ = *built;
  return source_;
}

void LazyAuthorizer::DropSource() {
  std::lock_guard<std::mutex> lock(mu_);
  source_.reset();
}

// The first attempt may use the kept source; a refusal drops it, so the second attempt builds from
// the store and can pick up a new sign-in. If both are refused, the second refusal is returned. An
// approved token is wrapped in a FixedSource, so the request carries exactly the token that was
// checked.
base::Result<std::shared_ptr<TokenSource>> LazyAuthorizer::GuardedSource(const base::Context& ctx,
                                                                         const Profile& profile) {
  base::Error refused;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto source = Source(ctx, profile);
    if (!source.ok()) return source.error();
    auto token = (*source)->Token(ctx);
    if (!token.ok()) return token.error();
    refused = guard_.Check(profile.Host, *token);
    if (!refused) return std::shared_ptr<TokenSource>(std::make_shared<FixedSource>(std::move(*token)));
    DropSource();
  }
  return refused;
}

}  // namespace tav::auth
