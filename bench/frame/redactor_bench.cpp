// The redactor's cost per MiB written, with 0, 10 and 100 registered secrets.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/format.h"
#include "iostreams/iostreams.h"

namespace {

class NullWriter : public tav::base::Writer {
 public:
  tav::base::Error Write(std::string_view) override { return {}; }
};

void BM_RedactedWrite(benchmark::State& state) {
  auto redactor = std::make_shared<tav::iostreams::Redactor>();
  std::mt19937 rng(42);
  for (int i = 0; i < state.range(0); ++i) {
    redactor->Register(tav::base::Sprintf("tvu_secret_%08x_%d", rng(), i));
  }
  tav::iostreams::RedactingWriter out(redactor, std::make_shared<NullWriter>());
  // A MiB of table-like text, written one line at a time as the renderer does.
  std::string line = "libs-release\tmaven\t2026-12-04 07:09\ttavrin.example\t42\n";
  std::string mib;
  while (mib.size() < (1 << 20)) mib += line;
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.Write(mib));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib.size()));
}

BENCHMARK(BM_RedactedWrite)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
