// The per-cell work of `tav repo list --output table` that sits in base: the
// control filter every cell goes through (AppendStripControl) and the time
// parser of the CREATED column (ParseRFC3339). The cells are those of a list
// row: short names and words, a sentence of ASCII, one with punctuation and
// letters beyond ASCII, one in a script that is beyond ASCII throughout, and
// one with controls; the times in their common forms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"

namespace {

const std::vector<std::string>& Cells(int kind) {
  static const std::vector<std::vector<std::string>> cells = {
      // A row of short ASCII cells.
      {"maven-repo-000000", "maven", "private", "2.5 GiB", "2024-01-01"},
      // An ASCII sentence.
      {"Artifacts of project 1234 built for the maven toolchain"},
      // Punctuation and letters beyond ASCII, a tab.
      {"Caf\xc3\xa9 \"beta\" builds \xe2\x9c\x93 \xe2\x80\x94 team \xce\xa9 #42\tback\\slash"},
      // Beyond ASCII throughout (Japanese).
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe8\xaa\xac\xe6\x98\x8e\xe6\x96\x87\xe3\x81\xa7\xe3\x81\x99"
       "\xe3\x80\x82\xe3\x83\x93\xe3\x83\xab\xe3\x83\x89\xe6\xb8\x88\xe3\x81\xbf"},
      // Controls a server should not send: an escape sequence and a C1 CSI.
      {"red \x1b[31mtext\x1b[0m and \xc2\x9b"
       "2J cleared"},
  };
  return cells[static_cast<std::size_t>(kind)];
}

void BM_AppendStripControl(benchmark::State& state) {
  const auto& cells = Cells(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (const auto& c : cells) bytes += c.size();
  for (auto _ : state) {
    out.clear();
    for (int row = 0; row < 100; ++row) {
      for (const auto& c : cells) {
        tav::base::AppendStripControl(out, c);
        out.push_back('\t');
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AppendStripControl)->DenseRange(0, 4)->ArgName("cells");

void BM_ParseRFC3339(benchmark::State& state) {
  const std::vector<std::string> times = {"2024-01-02T02:25:00Z", "2024-01-02T02:30:17.383619Z",
                                          "2024-01-02T04:35:34+02:00", "2024-01-02T02:40:51Z"};
  for (auto _ : state) {
    for (const auto& t : times) benchmark::DoNotOptimize(tav::base::ParseRFC3339(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(times.size()));
}
BENCHMARK(BM_ParseRFC3339);

}  // namespace

BENCHMARK_MAIN();
