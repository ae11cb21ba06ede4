// Start-up cost of tav against a trivial C++ program: wall time per run, and
// the peak resident memory of the child (ru_maxrss) as a counter.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string BinaryDir() {
  const char* dir = std::getenv("TAV_BINARY_DIR");
  return dir ? dir : TAV_DEFAULT_BINARY_DIR;
}

// Runs argv with stdout and stderr on /dev/null; returns the child's peak RSS in KiB.
long RunOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

void Run(benchmark::State& state, std::vector<std::string> args) {
  long peak = 0;
  for (auto _ : state) {
    long rss = RunOnce(args);
    if (rss < 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_TrivialProgram(benchmark::State& state) { Run(state, {BinaryDir() + "/bench/frame/bench_trivial"}); }
void BM_TavHelp(benchmark::State& state) { Run(state, {BinaryDir() + "/app/tav", "--help"}); }
void BM_TavVersion(benchmark::State& state) { Run(state, {BinaryDir() + "/app/tav", "version"}); }

BENCHMARK(BM_TrivialProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavHelp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavVersion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
