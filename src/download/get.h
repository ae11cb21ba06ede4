// The one GET that a reader of the repository host sends. The fetcher sends
// it for every file and index document of a download; a push sends it for
// what it reads before the upload (NuGet's service index, Cargo's
// config.json). The Authorization value goes only to the repository's
// origin, whoever asks; the answer's body is read whole with
// httpx::Response::ReadAll, whose cap refuses a larger answer.
//
//   auto u = base::url::Parse(base + "/config.json");
//   auto resp = download::SendGet(ctx, http, {.URL = *u, .RepoURL = base, .Authorization = value});
//   if (!resp.ok()) return resp.error();
//   if (resp->StatusCode >= 400) return http.Error(*resp);
//   auto body = resp->ReadAll(65536);   // httpx::AnswerTooLargeError past the cap
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "httpx/client.h"

namespace tav::download {

struct Get {
  base::url::URL URL;
  std::string RepoURL;
  // Sent as the Authorization header when URL has the origin of RepoURL;
  // empty: no credential.
  std::string Authorization;
  std::vector<std::pair<std::string, std::string>> Header;  // more request headers
};

// Sends the GET through http; a failure to send is returned as it is.
base::Result<httpx::Response> SendGet(const base::Context& ctx, httpx::Transport& http, const Get& get);

// Whether url may carry the repository's credential: it has the origin
// (scheme, host, effective port) of repo_url. A repo_url that does not
// parse, or has no host, allows nothing.
bool ToRepository(const base::url::URL& url, const std::string& repo_url);

}  // namespace tav::download
