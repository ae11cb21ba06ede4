// `tav repo list --limit 100000` against the test panel (1,000 pages of 100
// repositories), next to libcurl fetching the same 1,000 pages in one
// process; tav prints a table to a pipe and, in a second run, JSON. The peak
// resident memory of tav, the processor time it used and the bytes it printed
// are reported as counters.
//
// The panel's own cost hides much of tav's; static_listing.sh beside this
// file measures the same listing against a server that answers at memory
// speed (nginx serving the pages as static files).
//
// BM_TavOverCurl gives the ratio to curl from pairs: each iteration times one
// curl pass and one tav run back to back, so both meet the same load of a
// shared machine; the median of the pairs is reported.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchutil/runner.h"
#include "panel/panel.h"

extern char** environ;

namespace {

constexpr int kRepos = 100000;

size_t Discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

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

// libcurl fetching the 1,000 pages in one process, over one connection;
// adds the bytes of the answers to total, false when a fetch failed.
bool CurlPass(const Fixture& f, size_t* total) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string auth = "Authorization: Bearer " + f.token;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, auth.c_str()),
                                                             curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, total);
  for (int page = 0; page < kRepos / 100; ++page) {
    std::string url = f.panel.BaseURL() + "/api/repos?page=" + std::to_string(page) + "&size=100";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  }
  return true;
}

// The panel, warmed by one untimed pass over its pages, so the benchmark
// that runs first is not charged the panel's first touch of its pages.
Fixture& Shared() {
  static Fixture& f = []() -> Fixture& {
    auto* made = new Fixture();
    size_t ignored = 0;
    (void)CurlPass(*made, &ignored);
    return *made;
  }();
  return f;
}

using tav::benchutil::BinaryDir;
using tav::benchutil::Self;

// Runs tav with args through the runner, its standard output read from a
// pipe (so the table takes its pipe form); gives the bytes it printed, its
// peak resident memory in KiB and its processor time in milliseconds, or
// false when it failed.
bool RunTav(const std::vector<std::string>& args, const std::vector<std::string>& env, size_t* out_bytes,
            long* peak_kib, double* cpu_ms) {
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
  auto cpu = errtext.rfind("cpu_ms=");
  *cpu_ms = cpu == std::string::npos ? 0 : std::atof(errtext.c_str() + cpu + 7);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command line and environment of tav repo list --limit 100000, as a
// table or as JSON.
struct TavRun {
  std::vector<std::string> args, env;
};

TavRun ListRun(const Fixture& f, bool json) {
  std::string tav = BinaryDir() + "/app/tav";
  std::string home = "/tmp/tav-bench-home";
  TavRun run;
  run.args = {tav,    "--hostname", f.panel.HostPort(),    "--type", "os", "--api-url", f.panel.BaseURL(), "repo",
              "list", "--limit",    std::to_string(kRepos)};
  if (json) run.args.insert(run.args.end(), {"--output", "json"});
  run.env = {"HOME=" + home, "TAVRIN_CONFIG_DIR=" + home + "/cfg", "TAVRIN_TOKEN=" + f.token,
             "TAVRIN_NO_UPDATE_NOTICE=1"};
  return run;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// tav repo list --limit 100000, as a table (arg 0) or as JSON (arg 1).
void BM_TavRepoList(benchmark::State& state) {
  Fixture& f = Shared();
  bool json = state.range(0) == 1;
  TavRun run = ListRun(f, json);
  long peak = 0;
  size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    long run_peak = 0;
    double run_cpu = 0;
    if (!RunTav(run.args, run.env, &bytes, &run_peak, &run_cpu)) {
      state.SkipWithError("tav failed");
      return;
    }
    peak = std::max(peak, run_peak);
    cpu += run_cpu;
  }
  state.SetLabel(json ? "json" : "table");
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_CurlSamePages(benchmark::State& state) {
  Fixture& f = Shared();
  size_t total = 0;
  for (auto _ : state) {
    if (!CurlPass(f, &total)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(total);
}

// tav's wall time over curl's, as a table (arg 0) or as JSON (arg 1): the
// median over iterations of one curl pass followed by one tav run.
void BM_TavOverCurl(benchmark::State& state) {
  Fixture& f = Shared();
  bool json = state.range(0) == 1;
  TavRun run = ListRun(f, json);
  std::vector<double> ratios;
  for (auto _ : state) {
    size_t bytes = 0;
    long peak = 0;
    double cpu = 0;
    auto start = std::chrono::steady_clock::now();
    if (!CurlPass(f, &bytes)) {
      state.SkipWithError("curl failed");
      return;
    }
    auto middle = std::chrono::steady_clock::now();
    if (!RunTav(run.args, run.env, &bytes, &peak, &cpu)) {
      state.SkipWithError("tav failed");
      return;
    }
    auto end = std::chrono::steady_clock::now();
    ratios.push_back(Seconds(end - middle) / Seconds(middle - start));
  }
  std::sort(ratios.begin(), ratios.end());
  size_t n = ratios.size();
  state.SetLabel(json ? "json" : "table");
  state.counters["ratio"] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

BENCHMARK(BM_TavRepoList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlSamePages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TavOverCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
