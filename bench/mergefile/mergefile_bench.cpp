// The file editor on large files.
//
//   build/<dir>/bench/mergefile/tav_mergefile_bench --benchmark_counters_tabular=true
//
// BM_Edit/<format>/<bytes>: one mutation through the editor's whole render
// (parse, reproduce, apply, serialise, parse again, apply again). The
// complexity fit (BigO) and the counters show how time and the peak of
// C++ heap in use (heap_per_byte: peak bytes per input byte) grow with the
// size; both should stay linear.
// BM_Diff/<bytes> and BM_GNUDiff/<bytes>: the unified diff of a one-line
// change in the middle of a file, ours in process, GNU diff -u as a child
// process reading two files (process start included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/engine.h"

extern char** environ;

// ---- Heap accounting for the C++ allocations of the process ----

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Track(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void Untrack(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
}  // namespace

void* operator new(std::size_t n) { return Track(n); }
void* operator new[](std::size_t n) { return Track(n); }
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, std::size_t) noexcept { Untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { Untrack(p); }

namespace {

using namespace tav::mergefile;

std::string SettingsXML(std::size_t bytes, std::size_t& n) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <servers>\n";
  for (n = 0; s.size() < bytes; ++n) {
    std::string i = std::to_string(n);
    s += "    <server>\n      <id>s" + i + "</id>\n      <username>user" + i + "</username>\n      <password>p" + i +
         "</password>\n    </server>\n";
  }
  return s + "  </servers>\n</settings>\n";
}

std::string ConfigJSON(std::size_t bytes, std::size_t& n) {
  std::string s = "{\n\t\"auths\": {\n";
  for (n = 0; s.size() < bytes; ++n) {
    if (n > 0) s += ",\n";
    s += "\t\t\"r" + std::to_string(n) + ".example.com\": {\n\t\t\t\"auth\": \"dXNlcjpwYXNzd29yZA==\"\n\t\t}";
  }
  return s + "\n\t},\n\t\"credsStore\": \"desktop\"\n}\n";
}

std::string ConfigTOML(std::size_t bytes, std::size_t& n) {
  std::string s = "# registries\n";
  for (n = 0; s.size() < bytes; ++n) {
    std::string i = std::to_string(n);
    s += "[registries.r" + i + "]\nindex = \"sparse+https://r" + i + ".example.com/index/\"\n\n";
  }
  return s;
}

void BM_Edit(benchmark::State& state, const std::string& format) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::size_t n = 0;
  std::string text;
  std::vector<Mutation> muts;
  if (format == "xml") {
    text = SettingsXML(bytes, n);
    muts = {Set(
        {Node("settings"), Node("servers"), NodeWhere("server", "id", "s" + std::to_string(n / 2)), Node("password")},
        "changed")};
  } else if (format == "json") {
    text = ConfigJSON(bytes, n);
    muts = {Set({Node("auths"), Node("r" + std::to_string(n / 2) + ".example.com"), Node("auth")}, "changed")};
  } else {
    text = ConfigTOML(bytes, n);
    muts = {Set({Node("registries"), Node("r" + std::to_string(n / 2)), Node("index")}, "changed")};
  }
  const Driver& d = *Drivers().at(format);
  std::size_t peak = 0;
  for (auto _ : state) {
    g_peak.store(g_live.load());
    std::size_t before = g_live.load();
    auto out = Render(d, text, muts);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
  state.counters["heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}

std::pair<std::string, std::string> OneLineChange(std::size_t bytes) {
  std::size_t n = 0;
  std::string old_text = SettingsXML(bytes, n);
  std::string new_text = old_text;
  std::size_t mid = new_text.find("<password>", new_text.size() / 2);
  new_text.replace(mid, 10, "<password>x");
  return {old_text, new_text};
}

void BM_Diff(benchmark::State& state) {
  auto [a, b] = OneLineChange(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(UnifiedDiff("a", "b", a, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
  state.SetComplexityN(static_cast<int64_t>(a.size()));
}

void BM_GNUDiff(benchmark::State& state) {
  if (::access("/usr/bin/diff", X_OK) != 0) {
    state.SkipWithError("/usr/bin/diff is not installed");
    return;
  }
  auto [a, b] = OneLineChange(static_cast<std::size_t>(state.range(0)));
  char dir_tmpl[] = "/tmp/tav-diff-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_tmpl);
  std::string fa = dir + "/a", fb = dir + "/b";
  std::ofstream(fa, std::ios::binary) << a;
  std::ofstream(fb, std::ios::binary) << b;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa_actions;
    posix_spawn_file_actions_init(&fa_actions);
    posix_spawn_file_actions_addopen(&fa_actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/diff", "-u", fa.c_str(), fb.c_str(), nullptr};
    pid_t pid;
    posix_spawn(&pid, argv[0], &fa_actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa_actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::remove(fa.c_str());
  std::remove(fb.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
  state.SetComplexityN(static_cast<int64_t>(a.size()));
}

constexpr int64_t kMB = 1 << 20;

}  // namespace

BENCHMARK_CAPTURE(BM_Edit, xml, std::string("xml"))
    ->Arg(kMB)
    ->Arg(2 * kMB)
    ->Arg(5 * kMB)
    ->Arg(10 * kMB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Edit, json, std::string("json"))
    ->Arg(kMB)
    ->Arg(2 * kMB)
    ->Arg(5 * kMB)
    ->Arg(10 * kMB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Edit, toml, std::string("toml"))
    ->Arg(kMB)
    ->Arg(2 * kMB)
    ->Arg(5 * kMB)
    ->Arg(10 * kMB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Diff)->Arg(kMB)->Arg(10 * kMB)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GNUDiff)->Arg(kMB)->Arg(10 * kMB)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
