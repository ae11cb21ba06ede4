// The processor side of `tav repo list` without the network: one page of
// 100 repositories in the paged shape the panel answers, decoded into rows
// (paging::Decode, and paging::DecodeInto into the rows of the page before,
// as tav reads a list) and each row written as JSON, as `--output json` does;
// and each row's line of a table to a pipe, as `--output table` prints it;
// and the OS client's look at the page for a failure envelope.
// The rows vary as real ones do: escapes and non-ASCII text in some
// descriptions, null descriptions, time stamps with fractions and offsets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/osapi/internal.h"
#include "api/paging/paging.h"
#include "api/records.h"
#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/seq.h"
#include "cmd/repocmd/cells.h"
#include "iostreams/iostreams.h"
#include "json/fields.h"
#include "json/write.h"
#include "render/render.h"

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

// As `--output table` to a pipe prints a page: decoded into the rows of the
// page before, then each row's line, as the list command's columns give
// its cells (on Tavrin OS, no owner column).
void BM_DecodeAndTablePage(benchmark::State& state) {
  using tav::api::Repo;
  using tav::render::ViewColumn;
  struct Discard : tav::base::Writer {
    tav::base::Error Write(std::string_view data) override {
      bytes += data.size();
      return {};
    }
    size_t bytes = 0;
  };
  const std::string page = Page();
  auto set = tav::iostreams::IOStreams::Test();
  auto discard = std::make_shared<Discard>();
  set.ios->Out = discard;
  auto r = tav::render::New(set.ios, "table", "", 0);
  if (!r.ok()) {
    state.SkipWithError("no renderer");
    return;
  }
  auto types = std::make_shared<tav::repocmd::TypeCells>();
  auto sizes = std::make_shared<tav::repocmd::SizeCells>();
  auto days = std::make_shared<tav::repocmd::DayCells>();
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string_view("-") : std::string_view(s); };
  const std::vector<tav::render::Column<Repo>> columns = {
      ViewColumn<Repo>("NAME", [](const Repo& x) { return std::string_view(x.Name); }),
      ViewColumn<Repo>("FORMAT", [types](const Repo& x) { return (*types)(x.Type); }),
      ViewColumn<Repo>("VISIBILITY", [](const Repo& x) { return std::string_view(x.Private ? "private" : "public"); }),
      ViewColumn<Repo>("DISK USAGE", [sizes](const Repo& x) { return (*sizes)(x.DiskUsage); }),
      ViewColumn<Repo>("CREATED", [days](const Repo& x) { return days->View(x.CreatedAt); }),
      ViewColumn<Repo>("DESCRIPTION", [or_dash](const Repo& x) { return or_dash(x.Description); }),
  };
  tav::paging::Page<Repo> rows;
  const tav::base::Context ctx = tav::base::Context::Background();
  for (auto _ : state) {
    if (tav::paging::DecodeInto<Repo>(page, rows) || rows.Rows.size() != 100) {
      state.SkipWithError("the page did not decode");
      return;
    }
    const tav::base::Seq<Repo> seq = [&](const tav::base::Yield<Repo>& yield) {
      for (Repo& row : rows.Rows) {
        if (!yield(std::move(row), tav::base::Error())) return;
      }
    };
    if (tav::render::PrintSeq(ctx, *r, seq, columns)) {
      state.SkipWithError("the table was not printed");
      return;
    }
  }
  benchmark::DoNotOptimize(discard->bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodeAndTablePage);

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
