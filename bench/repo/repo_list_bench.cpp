// `tav repo list --limit 100000` against the test panel (1,000 pages of 100
// repositories), next to libcurl fetching the same 1,000 pages in one
// process; tav prints a table to a pipe and, in a second run, JSON. The peak
// resident memory of tav and the bytes it printed are reported as counters.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// The path of this benchmark program, to run it again as the measuring
// runner below.
std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The runner: `bench_repo_list --measure PROGRAM ARGS...` forks and execs the
// program, waits for it and prints its peak resident memory in KiB on
// standard error. A program started straight from the benchmark would be
// charged the benchmark's own peak (the test panel with its 100,000
// repositories), because the peak counts the memory a child shared before it
// exec'd; the runner starts small, so what it reports is the program's own.
int Measure(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return 111;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return 111;
  std::fprintf(stderr, "peak_rss_kib=%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 111;
}

// Runs tav with args through the runner, its standard output read from a
// pipe (so the table takes its pipe form); gives the bytes it printed and its
// peak resident memory in KiB, or false when it failed.
bool RunTav(const std::vector<std::string>& args, const std::vector<std::string>& env, size_t* out_bytes,
            long* peak_kib) {
  std::vector<std::string> a = {Self(), "--measure"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0) return false;
  if (pipe(err) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return false;
  }
  char buf[1 << 16];
  size_t total = 0;
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(out[0]);
  std::string errtext;
  for (;;) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errtext.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *out_bytes = total;
  auto at = errtext.rfind("peak_rss_kib=");
  *peak_kib = at == std::string::npos ? 0 : std::atol(errtext.c_str() + at + 13);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tav repo list --limit 100000, as a table (arg 0) or as JSON (arg 1).
void BM_TavRepoList(benchmark::State& state) {
  Fixture& f = Shared();
  bool json = state.range(0) == 1;
  std::string tav = BinaryDir() + "/app/tav";
  std::string home = "/tmp/tav-bench-home";
  std::vector<std::string> args = {tav,    "--hostname", f.panel.HostPort(),    "--type",
                                   "os",   "--api-url",  f.panel.BaseURL(),     "repo",
                                   "list", "--limit",    std::to_string(kRepos)};
  if (json) args.insert(args.end(), {"--output", "json"});
  std::vector<std::string> env = {"HOME=" + home, "TAVRIN_CONFIG_DIR=" + home + "/cfg", "TAVRIN_TOKEN=" + f.token,
                                  "TAVRIN_NO_UPDATE_NOTICE=1"};
  long peak = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    long run_peak = 0;
    if (!RunTav(args, env, &bytes, &run_peak)) {
      state.SkipWithError("tav failed");
      return;
    }
    peak = std::max(peak, run_peak);
  }
  state.SetLabel(json ? "json" : "table");
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["out_bytes"] = static_cast<double>(bytes);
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

BENCHMARK(BM_TavRepoList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlSamePages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return Measure(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
