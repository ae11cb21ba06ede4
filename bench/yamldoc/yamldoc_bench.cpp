// The YAML writer and reader on a large document.
//
//   build/<dir>/bench/yamldoc/tav_yamldoc_bench [--benchmark_filter=...]
//
// BM_Write/<records>: a list of package records (about 500 bytes of YAML
// each: texts plain and quoted, numbers, a list, a nested mapping, an empty
// one) written through the Writer by a walk over a tree of its own, the way
// --output yaml walks its JSON value. 40,000 records are about 26 MB.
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

#include "yamldoc/doc.h"
#include "yamldoc/writer.h"

namespace {

// A JSON-like value, as the render layer hands one to the writer.
struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

Value Str(std::string s) { return {Value::kString, std::move(s)}; }
Value Num(std::string s) { return {Value::kNumber, std::move(s)}; }

Value Record(int i) {
  std::string n = std::to_string(i);
  Value r{Value::kObject};
  r.members.emplace_back("name", Str("package-" + n));
  r.members.emplace_back("version", Str("1." + std::to_string(i % 17) + "." + std::to_string(i % 5)));
  r.members.emplace_back("description", Str("A package of usual length with words: its description, #" + n));
  r.members.emplace_back("created", Str("2026-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z"));
  r.members.emplace_back("size", Num(std::to_string(1000 + i * 37)));
  r.members.emplace_back("latest", Value{Value::kBool, i % 2 ? "true" : "false"});
  r.members.emplace_back("license", i % 3 ? Str("MIT") : Value{});
  r.members.emplace_back("answer", Str(i % 4 ? "yes" : "no"));
  Value tags{Value::kArray};
  for (int t = 0; t < 4; ++t) tags.items.push_back(Str("tag-" + std::to_string((i + t) % 50)));
  r.members.emplace_back("tags", std::move(tags));
  Value meta{Value::kObject};
  meta.members.emplace_back("repository", Str("https://example.com/repos/package-" + n));
  meta.members.emplace_back("checksum", Str("sha256:" + std::string(64, 'a' + i % 6)));
  meta.members.emplace_back("note", Str("line one\nline two: \"quoted\""));
  meta.members.emplace_back("files", Value{Value::kArray});
  Value deps{Value::kArray};
  for (int d = 0; d < 2; ++d) {
    Value dep{Value::kObject};
    dep.members.emplace_back("name", Str("dep-" + std::to_string((i + d) % 100)));
    dep.members.emplace_back("range", Str("^1.0.0"));
    deps.items.push_back(std::move(dep));
  }
  meta.members.emplace_back("dependencies", std::move(deps));
  r.members.emplace_back("metadata", std::move(meta));
  r.members.emplace_back("extra", Value{Value::kObject});
  return r;
}

Value Document(int records) {
  Value root{Value::kObject};
  root.members.emplace_back("kind", Str("PackageList"));
  Value items{Value::kArray};
  for (int i = 0; i < records; ++i) items.items.push_back(Record(i));
  root.members.emplace_back("items", std::move(items));
  return root;
}

// The walk --output yaml makes: each node to the writer, without recursion.
std::string Write(const Value& value) {
  std::string out;
  tav::yamldoc::Writer w(out);
  struct Frame {
    const Value* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto put = [&](const Value& v) {
    switch (v.kind) {
      case Value::kNull: w.Null(); break;
      case Value::kBool:
      case Value::kNumber: w.Raw(v.text); break;
      case Value::kString: w.Text(v.text); break;
      case Value::kArray:
        w.BeginSequence();
        stack.push_back({&v, 0});
        break;
      case Value::kObject:
        w.BeginMapping();
        stack.push_back({&v, 0});
        break;
    }
  };
  put(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value& v = *top.node;
    std::size_t n = v.kind == Value::kArray ? v.items.size() : v.members.size();
    if (top.next == n) {
      stack.pop_back();
      w.End();
      continue;
    }
    std::size_t i = top.next++;
    if (v.kind == Value::kArray) {
      put(v.items[i]);
    } else {
      w.Text(v.members[i].first);
      put(v.members[i].second);
    }
  }
  return out;
}

void BM_Write(benchmark::State& state) {
  Value doc = Document(static_cast<int>(state.range(0)));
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
