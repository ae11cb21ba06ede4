#include "auth/authorizer.h"

#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpx/errors.h"

namespace tav::auth {

namespace {

// The context key of the override token; its address is known only here.
const char kOverrideKey = 0;

// The decoded path split at "/", each segment cut at its first ";", joined
// again, rooted and cleaned.
std::string RequestPath(const std::string& path) {
  std::vector<std::string> segments = base::Split(path, "/");
  for (auto& segment : segments) {
    if (auto semi = segment.find(';'); semi != std::string::npos) segment.resize(semi);
  }
  return base::Clean("/" + base::Join(segments, "/"));
}

// Whether RequestPath leaves path as it is: rooted, without ";" and
// without an empty, "." or ".." segment (a trailing "/" included).
bool AlreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.find(';') != std::string_view::npos) return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsAuthRoute(std::string_view rest) { return rest == "/api/auth" || base::HasPrefix(rest, "/api/auth/"); }

}  // namespace

base::Result<std::shared_ptr<Authorizer>> NewAuthorizer(const std::string& api_url, SourceFunc source) {
  auto api = base::url::Parse(api_url);
  if (!api.ok() || api->host.empty()) return base::Errorf("the panel API URL %q is not a valid URL", api_url);
  std::string prefix = base::Clean("/" + api->path);
  if (prefix == "/") prefix.clear();
  return std::make_shared<Authorizer>(std::move(*api), std::move(prefix), std::move(source));
}

bool Authorizer::Signs(const base::url::URL& u) const {
  if (!httpx::SameOrigin(u, api_)) return false;
  // A path already in its clean form (every request of a listing) is
  // looked at in place.
  std::string cleaned;
  std::string_view rest = u.path;
  if (!AlreadyClean(rest)) {
    cleaned = RequestPath(u.path);
    rest = cleaned;
  }
  if (base::HasPrefix(rest, prefix_)) rest.remove_prefix(prefix_.size());
  return !IsAuthRoute(rest);
}

base::Error Authorizer::Authorize(const base::Context& ctx, httpx::Request& req) {
  if (!httpx::SameOrigin(req.URL, api_)) return {};
  if (!Signs(req.URL)) {
    req.Header.Del("Authorization");
    return {};
  }
  if (auto token = OverrideFrom(ctx)) {
    auth::Token facts_of;
    facts_of.Value = *token;
    httpx::RecordCredential(ctx, facts_of.Facts());
    req.Header.Set("Authorization", "Bearer " + token->Reveal());
    return {};
  }
  auto source = source_(ctx);
  if (!source.ok()) {
    if (base::Is(source.error(), ErrNoCredentials)) return {};
    return source.error();
  }
  auto token = (*source)->Token(ctx);
  if (!token.ok()) return token.error();
  httpx::RecordCredential(ctx, token->Facts());
  req.Header.Set("Authorization", "Bearer " + token->Value.Reveal());
  return {};
}

base::Context WithToken(const base::Context& ctx, const secret::String& token) {
  return base::WithValue(ctx, &kOverrideKey, token);
}

std::optional<secret::String> OverrideFrom(const base::Context& ctx) {
  const auto* token = ctx.ValueAs<secret::String>(&kOverrideKey);
  if (!token || token->IsEmpty()) return std::nullopt;
  return *token;
}

}  // namespace tav::auth
