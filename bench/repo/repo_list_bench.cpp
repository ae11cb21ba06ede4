// `tav repo list --limit 100000` against the test panel (1,000 pages of 100
// repositories), next to libcurl fetching the same 1,000 pages in one
// process; the peak resident memory of tav is reported as a counter and must
// stay bounded by a page and the table, not grow per page.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "panel/panel.h"

extern char** environ;

namespace {

constexpr int kRepos = 100000;

struct Fixture {
  tav::panel::Panel panel;
  std::string token;
  Fixture() {
    panel.Start(tav::panel::Edition::kOS);
    panel.AddAccount({.Username = "alice"});
    panel.AddRepos(kRepos, "alice");
    token = panel.IssueToken("alice");
  }
};

Fixture& Shared() {
  static Fixture& f = *new Fixture();
  return f;
}

std::string BinaryDir() {
  const char* dir = std::getenv("TAV_BINARY_DIR");
  return dir ? dir : TAV_DEFAULT_BINARY_DIR;
}

void BM_TavRepoList(benchmark::State& state) {
  Fixture& f = Shared();
  std::string tav = BinaryDir() + "/app/tav";
  std::string home = "/tmp/tav-bench-home";
  std::vector<std::string> args = {tav,    "--hostname", f.panel.HostPort(),    "--type",
                                   "os",   "--api-url",  f.panel.BaseURL(),     "repo",
                                   "list", "--limit",    std::to_string(kRepos)};
  std::vector<std::string> env = {"HOME=" + home, "TAVRIN_CONFIG_DIR=" + home + "/cfg", "TAVRIN_TOKEN=" + f.token};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  long peak = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start tav");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tav failed");
    peak = std::max(peak, usage.ru_maxrss);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

size_t Discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

void BM_CurlSamePages(benchmark::State& state) {
  Fixture& f = Shared();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string auth = "Authorization: Bearer " + f.token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  size_t total = 0;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &total);
  for (auto _ : state) {
    for (int page = 0; page < kRepos / 100; ++page) {
      std::string url = f.panel.BaseURL() + "/api/repos?page=" + std::to_string(page) + "&size=100";
      curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
      if (curl_easy_perform(curl.get()) != CURLE_OK) {
        state.SkipWithError("curl failed");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  state.counters["bytes"] = static_cast<double>(total);
}

BENCHMARK(BM_TavRepoList)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CurlSamePages)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
