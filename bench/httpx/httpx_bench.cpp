// GET through httpx::Client against the local recording server, compared
// with one libcurl easy handle fetching the same URL in a loop.
//
//   build/<dir>/bench/httpx/tav_httpx_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "httptest/server.h"
#include "httpx/client.h"
#include "httpx/detail.h"
#include "probeguard/probeguard.h"

namespace {

using namespace tav;

// Built on first use and never destroyed, so every benchmark in the process shares one server and
// one URL; its only route, /api/repos, answers a two-element JSON array marked as
// application/json.
httptest::Server& Srv() {
  static httptest::Server& srv = *[] {
    auto* s = new httptest::Server();
    s->On("/api/repos",
          httptest::Reply::Text(R"([{"name":"a"},{"name":"b"}])").With("Content-Type", "application/json"));
    return s;
  }();
  return srv;
}

// Drops what it is given.
class Discard : public base::Writer {
 public:
  // Keeps nothing and returns a default base::Error for each write, so the dumped text is produced
  // but never stored.
  base::Error Write(std::string_view) override { return {}; }
};

// Gives every request a successful, empty optional instead of a URL; RunClient sets it on each
// client it builds.
httpx::ProxyFunc Direct() {
  return [](const httpx::Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); };
}

// Version and Proxy are overwritten on whatever options the caller passes. One client serves all
// iterations, and any failure to build it or to send a request skips the benchmark.
void RunClient(benchmark::State& state, httpx::ClientOptions opts) {
  opts.Version = "bench";
  opts.Proxy = Direct();
  auto client = httpx::NewClient(std::move(opts));
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  auto url = base::url::Parse(Srv().URL() + "/api/repos?page=0&size=100");
  for (auto _ : state) {
    httpx::Request req;
    req.URL = *url;
    // Do takes the request by move, so a fresh request is built in every iteration.
    auto resp = (*client)->Do(base::Context(), std::move(req));
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      return;
    }
    // The cap is 1 << 20 = 1,048,576 bytes, far above the small JSON reply.
    auto body = resp->ReadAll(1 << 20);
    benchmark::DoNotOptimize(body);
  }
  // kIsRate divides the iteration count by the elapsed time, which is wall time here because the
  // benchmark is registered with UseRealTime.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClientGet(benchmark::State& state) { RunClient(state, {}); }
BENCHMARK(BM_ClientGet)->UseRealTime();

// Sets both a debug writer and a guard; the guard captures the server URL as the API base that
// probeguard::Check is given.
void BM_ClientGetGuardedAndDumped(benchmark::State& state) {
  std::string api = Srv().URL();
  RunClient(state,
            {.Debug = std::make_shared<Discard>(), .Guard = [api](const httpx::Request& req, const std::string& ua) {
               return probeguard::Check(req, ua, api);
             }});
}
BENCHMARK(BM_ClientGetGuardedAndDumped)->UseRealTime();

// Empties the buffer on every chunk and reports each byte as taken, so the transfer goes on while
// the string never grows.
size_t Sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->clear();
  return size * n;
}

// libcurl's best case: one easy handle, its connection reused, nothing else.
void BM_CurlEasyLoop(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string url = Srv().URL() + "/api/repos?page=0&size=100";
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // An empty string turns off proxy use in libcurl, including proxies named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      // Uses break, not return, so the easy handle is still cleaned up below.
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlEasyLoop)->UseRealTime();

// The two layers that run on every request, alone.
void BM_ProbeGuardCheck(benchmark::State& state) {
  auto req = httpx::NewRequest("GET", "https://api.example/api/repos/some-owner/some-repo/packages?page=3&q=lib");
  for (auto _ : state)
    benchmark::DoNotOptimize(probeguard::Check(*req, "tav/1.0 (linux/amd64)", "https://api.example"));
}
BENCHMARK(BM_ProbeGuardCheck);

void BM_DumpBlock(benchmark::State& state) {
  auto req = httpx::NewRequest("GET", "https://api.example/api/repos?downloadToken=abc&page=3");
  req->Header.Set("Authorization", "Bearer token-value");
  req->Header.Set("User-Agent", "tav/1.0 (linux/amd64)");
  httpx::Response resp;
  resp.StatusCode = 200;
  resp.Status = "200 OK";
  resp.Header.Set("Content-Type", "application/json");
  resp.Header.Set("Content-Length", "1234");
  httpx::detail::Dumper dumper(std::make_shared<Discard>(), nullptr);
  // The same request and response are dumped in every iteration, with an empty third argument and
  // a fixed 3 ms duration.
  for (auto _ : state) dumper.Exchange(*req, &resp, {}, std::chrono::milliseconds(3));
}
BENCHMARK(BM_DumpBlock);

}  // namespace

BENCHMARK_MAIN();
