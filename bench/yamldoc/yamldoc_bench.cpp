// The YAML writer and reader on a large document.
//
//   build/<dir>/bench/yamldoc/tav_yamldoc_bench [--benchmark_filter=...]
//
// BM_Write/<records>: a list of package records (about 500 bytes of YAML
// each: texts plain and quoted, numbers, a list, a nested mapping, an empty
// one) as a JSON value written the way --output yaml writes it. 40,000
// records are about 26 MB.
// BM_Read/<records>: the same document read by Parse.
//
// Measured on the shared 8-core build machine, -O2, pinned to one core,
// 40,000 records (25.9 MB), median of 10: BM_Write 126 ms, where the writer
// as it first landed took 173 ms and the inline emitter --output yaml had
// before it (recursive, over the same tree) 157 ms; most of the gain is a
// quick way past the full quoting rule for plain words (keys). BM_Read
// 710 ms.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "json/node.h"
#include "render/yaml.h"
#include "yamldoc/doc.h"

namespace {

using tav::json::Node;

Node Str(std::string s) { return Node::String(std::move(s)); }
Node Num(std::string s) { return Node::Number(std::move(s)); }

Node Record(int i) {
  std::string n = std::to_string(i);
  std::vector<Node::Member> r;
  r.emplace_back("name", Str("package-" + n));
  r.emplace_back("version", Str("1." + std::to_string(i % 17) + "." + std::to_string(i % 5)));
  r.emplace_back("description", Str("A package of usual length with words: its description, #" + n));
  r.emplace_back("created", Str("2026-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z"));
  r.emplace_back("size", Num(std::to_string(1000 + i * 37)));
  r.emplace_back("latest", Node::Bool(i % 2 != 0));
  r.emplace_back("license", i % 3 ? Str("MIT") : Node::Null());
  r.emplace_back("answer", Str(i % 4 ? "yes" : "no"));
  std::vector<Node> tags;
  for (int t = 0; t < 4; ++t) tags.push_back(Str("tag-" + std::to_string((i + t) % 50)));
  r.emplace_back("tags", Node::Array(std::move(tags)));
  std::vector<Node::Member> meta;
  meta.emplace_back("repository", Str("https://example.com/repos/package-" + n));
  meta.emplace_back("checksum", Str("sha256:" + std::string(64, 'a' + i % 6)));
  meta.emplace_back("note", Str("line one\nline two: \"quoted\""));
  meta.emplace_back("files", Node::Array());
  std::vector<Node> deps;
  for (int d = 0; d < 2; ++d) {
    deps.push_back(Node::Object({{"name", Str("dep-" + std::to_string((i + d) % 100))}, {"range", Str("^1.0.0")}}));
  }
  meta.emplace_back("dependencies", Node::Array(std::move(deps)));
  r.emplace_back("metadata", Node::Object(std::move(meta)));
  r.emplace_back("extra", Node::Object());
  return Node::Object(std::move(r));
}

Node Document(int records) {
  std::vector<Node> items;
  for (int i = 0; i < records; ++i) items.push_back(Record(i));
  return Node::Object({{"kind", Str("PackageList")}, {"items", Node::Array(std::move(items))}});
}

// What --output yaml writes of the value.
std::string Write(const Node& value) { return tav::render::EncodeYAML(value); }

void BM_Write(benchmark::State& state) {
  Node doc = Document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Write(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Write)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  std::string text = Write(Document(static_cast<int>(state.range(0))));
  tav::yamldoc::Limits limits;
  limits.MaxBytes = text.size();
  limits.MaxNodes = std::size_t{1} << 24;
  limits.MaxScalarBytes = text.size();
  for (auto _ : state) {
    auto doc = tav::yamldoc::Parse(text, limits);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc->get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Read)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
