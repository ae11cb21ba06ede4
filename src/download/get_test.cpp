/*
 * Drives SendGet against local test servers and checks what each server recorded: extra headers
 * always arrive, Authorization arrives only for the repository's origin, and an empty credential
 * adds no header at all.
 */
#include "download/get.h"

#include <gtest/gtest.h>

#include "download/testing.h"
#include "httptest/server.h"

namespace tav::download {
namespace {

using httptest::Reply;

// The credential goes with the GET only to the repository's origin: the
// same scheme, host and port. Every other header goes wherever the GET goes.
TEST(SendGet, TheCredentialGoesOnlyToTheRepositorysOrigin) {
  httptest::Server repo, other;
  // Both servers answer any path with "{}", so every case gets 200 whatever its URL.
  for (auto* s : {&repo, &other}) s->Fallback([](const httptest::Recorded&) { return Reply::Text("{}"); });
  // Reused to build URLs that differ from the repo server's own only in host name or scheme.
  const std::string port = ":" + std::to_string(repo.Port());
  // server is where the request actually lands, and credential is whether Authorization must
  // arrive there; for "another scheme" only repo_url is https, so the GET still reaches repo.
  struct Case {
    std::string name, repo_url;
    httptest::Server* server;
    std::string url;
    bool credential;
  } cases[] = {
      {"below the repository", repo.URL() + "/crates", &repo, repo.URL() + "/crates/config.json", true},
      {"elsewhere on its host", repo.URL() + "/crates", &repo, repo.URL() + "/other/index.json", true},
      {"another port", repo.URL() + "/crates", &other, other.URL() + "/crates/config.json", false},
      {"another host name", repo.URL() + "/crates", &repo, "http://localhost" + port + "/crates/config.json", false},
      {"another scheme", "https://127.0.0.1" + port + "/crates", &repo, repo.URL() + "/crates/config.json", false},
      {"no repository", "", &repo, repo.URL() + "/crates/config.json", false},
      {"a repository URL that does not parse", "http://[::1", &repo, repo.URL() + "/crates/config.json", false},
  };
  auto http = TestHTTP();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from the earlier total lets cases share a server and still check for exactly one
    // new request.
    std::size_t before = c.server->Requests().size();
    auto u = base::url::Parse(c.url);
    ASSERT_TRUE(u.ok());
    auto resp = SendGet(base::Context(), *http,
                        {.URL = *u,
                         .RepoURL = c.repo_url,
                         .Authorization = "Bearer tok-123456",
                         .Header = {{"Accept", "application/json"}}});
    // The error message is streamed so a failed send shows why.
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    auto reqs = c.server->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.Method, "GET");
    EXPECT_EQ(got.Header("Accept"), "application/json");
    // Presence is checked, so even an empty Authorization value fails a case that expects none.
    EXPECT_EQ(got.HasHeader("Authorization"), c.credential);
    if (c.credential) {
      EXPECT_EQ(got.Header("Authorization"), "Bearer tok-123456");
    }
  }
}

TEST(SendGet, NoCredentialNoHeader) {
  httptest::Server repo;
  repo.On("/r/x", Reply::Text("x"));
  auto u = base::url::Parse(repo.URL() + "/r/x");
  ASSERT_TRUE(u.ok());
  auto resp = SendGet(base::Context(), *TestHTTP(), {.URL = *u, .RepoURL = repo.URL() + "/r"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(repo.Requests().size(), 1u);
  EXPECT_FALSE(repo.Requests()[0].HasHeader("Authorization"));
}

}  // namespace
}  // namespace tav::download
