// The registry's authentication: nothing is sent until the registry asks;
// a Bearer challenge is answered by the token exchange at the registry's
// own realm, a Basic-only one with Basic credentials; what was learned is
// kept per repository for the life of the client.
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/ociutil/ociutil.h"
#include "httpx/challenge.h"
#include "json/read.h"

namespace tav::ociutil {
namespace {

constexpr int64_t kMaxExpiresIn = int64_t{10} * 365 * 24 * 3600;  // a decade: no overflow beyond

}  // namespace

base::Result<std::string> Client::Authorization(const base::Context& ctx, const std::string& repo) {
  std::optional<BearerToken> token;
  bool basic = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = tokens_.find(repo); it != tokens_.end()) token = it->second;
    if (auto it = basic_.find(repo); it != basic_.end()) basic = it->second;
  }
  if (token) {
    if (now().Before(token->Expires)) return "Bearer " + token->Token.Reveal();
    auto fresh = Exchange(ctx, token->Realm, token->Service, token->Scope);
    if (!fresh.ok()) return fresh.error();
    std::string value = "Bearer " + fresh->Token.Reveal();
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[repo] = std::move(*fresh);
    basic_.erase(repo);
    return value;
  }
  if (basic) return o_.Credential.BasicHeader();
  return std::string();
}

base::Result<bool> Client::AnswerChallenge(const base::Context& ctx, const std::string& repo,
                                           const httpx::Response& resp, bool sent_basic) {
  if (o_.Credential.IsZero()) return false;
  std::vector<httpx::Challenge> cs;
  if (const auto* values = resp.Header.Values("WWW-Authenticate")) cs = httpx::ParseChallenges(*values);
  const httpx::Challenge* bearer = httpx::FindChallenge(cs, "bearer");
  const httpx::Challenge* basic = httpx::FindChallenge(cs, "basic");
  if (bearer) {
    auto token = Exchange(ctx, bearer->Param("realm"), bearer->Param("service"), bearer->Param("scope"));
    if (!token.ok()) return token.error();
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[repo] = std::move(*token);
    basic_.erase(repo);
    return true;
  }
  if (basic && !sent_basic) {
    std::lock_guard<std::mutex> lock(mu_);
    basic_[repo] = true;
    tokens_.erase(repo);
    return true;
  }
  return false;
}

base::Result<Client::BearerToken> Client::Exchange(const base::Context& ctx, const std::string& realm,
                                                   const std::string& service, const std::string& scope) {
  auto u = base::url::Parse(realm);
  if (realm.empty() || !u.ok() || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return errs::Authf("the registry challenge has no usable token endpoint (realm %q)", base::StripControl(realm));
  }
  if (!httpx::SameOrigin(*u, base_)) {
    return errs::Authf(
        "the registry names a token endpoint on another origin (%s://%s, expected %s://%s); the credentials were not "
        "sent there (behind a proxy the registry needs X-Forwarded-Proto and X-Forwarded-Host)",
        base::StripControl(u->scheme), base::StripControl(u->host), base_.scheme, base_.host);
  }
  u->user.reset();
  u->fragment.clear();
  u->raw_fragment.clear();
  base::url::Values q = u->Query();
  if (!service.empty()) q.Set("service", service);
  if (!scope.empty()) q.Set("scope", scope);
  u->raw_query = q.Encode();
  u->force_query = false;

  httpx::Request req;
  req.URL = *u;
  req.Header.Set("Authorization", o_.Credential.BasicHeader());
  req.Header.Set("Accept", "application/json");
  auto resp = hc_->Do(ctx, std::move(req));
  if (!resp.ok()) return base::Errorf("exchanging the credentials for a registry token: %w", resp.error());
  if (resp->StatusCode >= 400) return base::Errorf("exchanging the credentials for a registry token: %w", Fail(*resp));
  if (resp->StatusCode != 200) return Unexpected(*resp, "exchanging the credentials for a registry token");
  auto body = base::ReadPrefix(*resp->Body, static_cast<std::size_t>(kMaxTokenBytes));
  resp->Close();
  if (!body.ok()) return base::Errorf("reading the registry token: %w", body.error());
  auto v = json::Parse(*body);
  if (!v.ok()) return base::Errorf("reading the registry token: %w", v.error());
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf("reading the registry token: json: cannot unmarshal %s into a token answer",
                        json::KindName(v->kind()));
  }
  json::Object o(*v);
  std::string token, access;
  int64_t expires_in = 0;
  o.Get("token", token);
  o.Get("access_token", access);
  o.Get("expires_in", expires_in);
  if (token.empty()) token = access;
  if (token.empty()) return base::Errorf("the registry token endpoint returned no token");
  register_(token);

  if (expires_in <= 0) expires_in = 60;
  if (expires_in > kMaxExpiresIn) expires_in = kMaxExpiresIn;
  base::Duration life = std::chrono::seconds(expires_in);
  base::Duration margin = life > std::chrono::seconds(60) ? base::Duration(std::chrono::seconds(30)) : life / 4;
  BearerToken t;
  t.Token = secret::String(std::move(token));
  t.Expires = now().Add(life - margin);
  t.Realm = realm;
  t.Service = service;
  t.Scope = scope;
  return t;
}

}  // namespace tav::ociutil
