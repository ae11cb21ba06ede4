/*
 * Sends one GET carrying the caller's headers, and adds the credential only when the target URL
 * has the same origin as the repository.
 */
#include "download/get.h"

#include "httpx/errors.h"

namespace tav::download {

bool ToRepository(const base::url::URL& url, const std::string& repo_url) {
  auto repo = base::url::Parse(repo_url);
  return repo.ok() && !repo->host.empty() && httpx::SameOrigin(url, *repo);
}

base::Result<httpx::Response> SendGet(const base::Context& ctx, httpx::Transport& http, const Get& get) {
  httpx::Request req;
  req.Method = "GET";
  req.URL = get.URL;
  for (const auto& [name, value] : get.Header) req.Header.Set(name, value);
  // Set after the caller's headers, so for a matching origin it overrides any Authorization entry
  // in get.Header.
  if (!get.Authorization.empty() && ToRepository(get.URL, get.RepoURL)) {
    req.Header.Set("Authorization", get.Authorization);
  }
  return http.Do(ctx, std::move(req));
}

}  // namespace tav::download
