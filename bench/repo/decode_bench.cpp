// The processor side of `tav repo list` without the network: one page of
// 100 repositories in the paged shape the panel answers, decoded into rows
// (paging::Decode, and paging::DecodeInto into the rows of the page before,
// as tav reads a list) and each row written as JSON, as `--output json` does;
// and the OS client's look at the page for a failure envelope.
// The rows vary as real ones do: escapes and non-ASCII text in some
// descriptions, null descriptions, time stamps with fractions and offsets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "api/osapi/internal.h"
#include "api/paging/paging.h"
#include "api/records.h"
#include "base/format.h"
#include "json/fields.h"
#include "json/write.h"

namespace {

constexpr const char* kTypes[] = {"MAVEN", "NPM", "PYPI", "DOCKER", "CARGO", "NUGET", "GOLANG", "HELM", "RUBY"};

// One page as the panel answers it. unicode_escapes: non-ASCII text is
// written as \u escapes rather than as UTF-8.
std::string Page(bool unicode_escapes = false) {
  std::string out = R"({"content":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) out += ',';
    std::string kind = kTypes[i % 9];
    std::string description;
    if (i % 10 == 3) {
      description = "null";
    } else if (i % 10 == 7) {
      description = R"("")";
    } else if (i % 7 == 0) {
      description =
          unicode_escapes
              ? tav::base::Sprintf(R"("Caf\u00e9 \"beta\" builds \u2713 \u2014 team \u03a9 #%d\tback\\slash")", i)
              : tav::base::Sprintf(R"("Café \"beta\" builds ✓ — team Ω #%d\tback\\slash")", i);
    } else {
      description = tav::base::Sprintf(R"("Artifacts of project %d built for the %s toolchain")", i, kind);
    }
    const char* created = i % 5 == 1   ? "2024-01-01T00:05:17.007919Z"
                          : i % 5 == 2 ? "2024-01-01T02:10:34+02:00"
                                       : "2024-01-01T00:15:51Z";
    out += tav::base::Sprintf(
        R"({"name":"%s-repo-%06d","description":%s,"type":"%s","privateRepo":%s,"diskUsage":%d,"createdAt":"%s"})",
        kind, i, description, kind, i % 3 != 0 ? "true" : "false", (int64_t{i} * 2654435761) % 200000000000, created);
  }
  out += R"(],"page":{"size":100,"number":0,"totalElements":100000,"totalPages":1000}})";
  return out;
}

void BM_DecodePage(benchmark::State& state) {
  const std::string page = Page();
  for (auto _ : state) {
    auto got = tav::paging::Decode<tav::api::Repo>(page);
    if (!got.ok() || got->Rows.size() != 100) {
      state.SkipWithError("the page did not decode");
      return;
    }
    benchmark::DoNotOptimize(got->Rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodePage);

// As tav reads a list: each page into the rows of the page before, whose
// texts keep their storage.
void BM_DecodePageInto(benchmark::State& state) {
  const std::string page = Page();
  tav::paging::Page<tav::api::Repo> rows;
  for (auto _ : state) {
    if (tav::paging::DecodeInto<tav::api::Repo>(page, rows) || rows.Rows.size() != 100) {
      state.SkipWithError("the page did not decode");
      return;
    }
    benchmark::DoNotOptimize(rows.Rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodePageInto);

void BM_DecodeAndWritePage(benchmark::State& state) {
  const std::string page = Page();
  std::string out;
  for (auto _ : state) {
    auto got = tav::paging::Decode<tav::api::Repo>(page);
    if (!got.ok()) {
      state.SkipWithError("the page did not decode");
      return;
    }
    out.clear();
    tav::json::Writer w(out);
    w.BeginArray();
    for (const auto& row : got->Rows) tav::json::Write(w, row);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodeAndWritePage);

// The look of the OS client at every answer for a failure envelope, on a
// page with UTF-8 text (0) and with the same text as \u escapes (1).
void BM_EnvelopeProbe(benchmark::State& state) {
  const std::string page = Page(state.range(0) != 0);
  for (auto _ : state) {
    auto env = tav::osapi::ReadEnvelope(page);
    if (env) {
      state.SkipWithError("a page read as an envelope");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_EnvelopeProbe)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
