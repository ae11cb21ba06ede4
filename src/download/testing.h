// An HTTP client and a Fetcher for the formats' tests: the client never
// retries and no attempt waits, so a test of a failure takes no time.
//
//   auto f = download::TestFetcher(srv.URL() + "/repo", {"tavrin", secret::String("tok")});
//   req.Target.HTTP = download::TestHTTP();
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "download/fetcher.h"
#include "httpx/client.h"

namespace tav::download {

inline std::shared_ptr<httpx::Client> TestHTTP() {
  httpx::ClientOptions o;
  o.Retry.MaxRetries = -1;
  return *httpx::NewClient(o);
}

inline std::shared_ptr<Fetcher> TestFetcher(const std::string& repo_url, Credential credential = {}) {
  auto f = std::make_shared<Fetcher>();
  f->HTTP = TestHTTP();
  f->RepoURL = repo_url;
  f->Credential = std::move(credential);
  f->Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
  return f;
}

}  // namespace tav::download
