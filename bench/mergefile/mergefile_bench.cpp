// The file editor on large files.
//
//   build/<dir>/bench/mergefile/tav_mergefile_bench --benchmark_counters_tabular=true
//
// BM_Edit/<format>/<bytes>: one mutation through the editor's whole render
// (parse, reproduce, apply, serialise, parse again, apply again) of a
// settings.xml, config.json, config.toml or .gem/credentials (yaml; and
// yaml_scalars, with literal, folded and multi-line scalars). The
// complexity fit (BigO) and the counters show how time and the peak of the
// heap in use grow with the size: peak_heap_MB and heap_per_byte (peak
// bytes per input byte) count every allocation, toml++'s, libyaml's and
// expat's included; peak_cxx_MB only those of operator new. Goal: a 100 KB
// client file edited in under 20 ms, time and heap linear in the size.
// BM_Diff/<bytes> and BM_GNUDiff/<bytes>: the unified diff of a one-line
// change in the middle of a file, ours in process, GNU diff -u as a child
// process reading two files (process start included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/engine.h"

extern char** environ;

// ---- Heap accounting ----
//
// Every allocation of the process goes through malloc, libyaml's and expat's
// included: the bench takes malloc's place (glibc's own functions do the
// work) and counts the bytes in use and their peak. C++ allocations are
// counted once more on their own, as earlier figures of this bench were.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
struct Meter {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};
  void Add(std::size_t n) {
    std::size_t now = live.fetch_add(n) + n;
    std::size_t p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  void Sub(std::size_t n) { live.fetch_sub(n); }
  void Reset() { peak.store(live.load()); }
};
Meter g_heap;  // every malloc
Meter g_cxx;   // operator new only

void* Counted(void* p) {
  if (p != nullptr) g_heap.Add(malloc_usable_size(p));
  return p;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) { return Counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t m) { return Counted(__libc_calloc(n, m)); }
void free(void* p) {
  if (p != nullptr) g_heap.Sub(malloc_usable_size(p));
  __libc_free(p);
}
void* realloc(void* p, std::size_t n) {
  std::size_t old = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q == nullptr) return nullptr;
  g_heap.Sub(old);
  return Counted(q);
}
void* memalign(std::size_t a, std::size_t n) { return Counted(__libc_memalign(a, n)); }
void* aligned_alloc(std::size_t a, std::size_t n) { return Counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  void* p = Counted(__libc_memalign(a, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {
void* Track(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_cxx.Add(n);
  return static_cast<char*>(p) + 16;
}
void Untrack(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_cxx.Sub(*reinterpret_cast<std::size_t*>(base));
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

std::string ConfigYAML(std::size_t bytes, std::size_t& n) {
  std::string s = "---\n:rubygems_api_key: rubygems_0123456789abcdef\nregistries:\n";
  for (n = 0; s.size() < bytes; ++n) {
    std::string i = std::to_string(n);
    s += "  r" + i + ":\n    url: https://r" + i + ".example.com/\n    key: 'Bearer dXNlcjpwYXNzd29yZA=='\n";
  }
  return s;
}

// Registries with a certificate (a literal scalar), a folded note, and a
// plain and a quoted value over two lines each.
std::string ConfigYAMLScalars(std::size_t bytes, std::size_t& n) {
  std::string s = "registries:\n";
  for (n = 0; s.size() < bytes; ++n) {
    std::string i = std::to_string(n);
    s += "  r" + i + ":\n    url: https://r" + i + ".example.com/\n    key: 'Bearer dXNlcjpwYXNzd29yZA=='\n";
    s += "    ca: |\n      -----BEGIN CERTIFICATE-----\n      MIIBszCCAVmgAwIBAgIU\n      -----END CERT-----\n";
    s += "    note: >-\n      kept for the team\n\n      until the move\n";
    s += "    owner: the platform\n      team\n    motto: \"fast,\n      and \\\"safe\\\"\"\n";
  }
  return s;
}

// Registries of an index each, and the lines of values after it.
std::string ConfigTOML(std::size_t bytes, std::size_t& n, std::string_view values = "") {
  std::string s = "# registries\n";
  for (n = 0; s.size() < bytes; ++n) {
    std::string i = std::to_string(n);
    s += "[registries.r" + i + "]\nindex = \"sparse+https://r" + i + ".example.com/index/\"\n";
    s += values;
    s += '\n';
  }
  return s;
}

// The same registries, each with the floats, dates, times and prefixed
// integers a hand-kept config.toml holds beside its strings.
std::string ConfigTOMLValues(std::size_t bytes, std::size_t& n) {
  return ConfigTOML(
      bytes, n,
      "timeout = 30.5\nratio = 6.02e23\nlimit = 1_000.25\nretry = +inf\nmask = 0x1F\n"
      "updated = 2024-05-27T07:32:00.123Z\nlocal = 1979-05-27 07:32:00\nday = 1979-05-27\nat = 07:32:00\n");
}

// The edit of a TOML case, <file>[_<edit>], of the registry in the middle
// of a config.toml: its index replaced (no edit named); "table", a new
// registry's table added, as cargo's setup adds it; "drop", its whole table
// removed, as undoing cargo's setup removes one.
std::vector<Mutation> TOMLEdit(std::string_view format, std::size_t bytes, std::size_t& n, std::string& text) {
  bool values = format.starts_with("toml_values");
  text = values ? ConfigTOMLValues(bytes, n) : ConfigTOML(bytes, n);
  std::string table = "r" + std::to_string(n / 2);
  auto key = [&table](const char* leaf) { return Path{Node("registries"), Node(table), Node(leaf)}; };
  if (format.ends_with("_drop")) return {Remove(Path{Node("registries"), Node(table)})};
  if (format.ends_with("_table")) {
    table = "tavrin";
    return {Set(key("index"), "sparse+https://tavrin.example.com/"), Set(key("credential-provider"), "cargo:token")};
  }
  return {Set(key("index"), "changed")};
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
  } else if (format.starts_with("yaml")) {
    text = format == "yaml" ? ConfigYAML(bytes, n) : ConfigYAMLScalars(bytes, n);
    muts = {Set({Node("registries"), Node("r" + std::to_string(n / 2)), Node("key")}, "changed")};
  } else {
    muts = TOMLEdit(format, bytes, n, text);
  }
  const Driver& d = *Drivers().at(format.starts_with("toml") ? "toml" : format.starts_with("yaml") ? "yaml" : format);
  std::size_t peak = 0, cxx_peak = 0;
  for (auto _ : state) {
    g_heap.Reset();
    g_cxx.Reset();
    std::size_t before = g_heap.live.load(), cxx_before = g_cxx.live.load();
    auto out = Render(d, text, muts);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
    peak = std::max(peak, g_heap.peak.load() - before);
    cxx_peak = std::max(cxx_peak, g_cxx.peak.load() - cxx_before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
  state.counters["heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_cxx_MB"] = static_cast<double>(cxx_peak) / (1 << 20);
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

constexpr int64_t kKB = 1 << 10, kMB = 1 << 20;

// The sizes of the files an edit is measured on, and the fit of its cost:
// a large client file, and ten and a hundred times that.
void EditSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100 * kKB, kMB, 10 * kMB}) b->Arg(size);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Edit, xml, std::string("xml"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, json, std::string("json"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml, std::string("toml"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml_values, std::string("toml_values"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml_table, std::string("toml_table"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml_values_table, std::string("toml_values_table"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml_drop, std::string("toml_drop"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, toml_values_drop, std::string("toml_values_drop"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, yaml, std::string("yaml"))->Apply(EditSizes);
BENCHMARK_CAPTURE(BM_Edit, yaml_scalars, std::string("yaml_scalars"))->Apply(EditSizes);
BENCHMARK(BM_Diff)->Arg(kMB)->Arg(10 * kMB)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GNUDiff)->Arg(kMB)->Arg(10 * kMB)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
