// Paged lists of the panel API.
//
// A client gives Iterate a page fetcher; Iterate gives the caller a lazy row
// sequence that asks for page 0, 1, 2 ... only while the caller wants more
// rows, stops at Params.Limit, and refuses a server whose paging does not
// move forward:
//
//   paging::Fetch<Repo> fetch = [&](const base::Context& ctx, const paging::Request& req)
//       -> base::Result<paging::Page<Repo>> {
//     auto body = Get(ctx, "/api/repos", req.Values());
//     if (!body.ok()) return body.error();
//     return paging::Decode<Repo>(*body);
//   };
//   return paging::Iterate<Repo>(ctx, params, fetch);
//
// Decode reads both answer shapes: a plain JSON array (the only page) or an
// object {"content": [...], "page": {...}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/url.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "json/read.h"

namespace tav::paging {

// Pages are at most this large.
inline constexpr int64_t kMaxPageSize = 100;
// At most this many pages (numbers 0 to 999) are fetched for one list.
inline constexpr int64_t kMaxPages = 1000;

// The reasons a list stops as stalled.
inline constexpr std::string_view kReasonMaxPages = "the maximum number of pages was reached";
inline constexpr std::string_view kReasonNoAdvance = "the page number did not advance";
inline constexpr std::string_view kReasonEmptyPage = "an empty page was returned while a next page was announced";

// The most answer text one list may take in, over all its pages: far above
// any real listing (the 100,000 rows of 1,000 full pages take about 20 MB),
// so a server that announces page after page of near-cap answers is stopped
// long before the 1,000-page bound.
inline constexpr size_t kMaxListBytes = size_t{128} << 20;
inline constexpr std::string_view kReasonTooLarge = "the answers passed 128 MiB, the most one list may take in";

// What a caller asks of a list.
struct Params {
  int64_t Size = 0;               // page size; 0 or above 100 means 100
  std::vector<std::string> Sort;  // "property,asc" or "property,desc", sent in order
  int64_t Limit = 0;              // at most this many rows; 0 means all
  // The consumer takes every row up to Limit (it says stop only after an
  // error pair), so IterateStages may ask for the pages the first one
  // announces while the rows before them are read.
  bool ReadAhead = false;
};

// One page fetch.
struct Request {
  int64_t Page = 0;
  int64_t Size = 0;
  std::vector<std::string> Sort;

  // The query members of the page: page and size in decimal, then one sort
  // member per entry, in order.
  base::url::Values Values() const;
};

// The "page" member of a paged answer.
struct Meta {
  int64_t Size = 0;
  int64_t Number = 0;
  int64_t TotalElements = 0;
  int64_t TotalPages = 0;

  // Number + 1 < TotalPages, computed in wrapping 64-bit arithmetic without
  // overflow: the page after 2^63-1 wraps below every total, so such a page
  // announces a next page and the iterator stops it as not advancing.
  bool HasNext() const;

  friend bool operator==(const Meta&, const Meta&) = default;
};

base::Error FromJSON(const json::Value& value, Meta& out);
base::Error ScanJSON(json::Scanner& s, Meta& out);

// One fetched page: its rows and, for a paged answer, its page facts.
template <class T>
struct Page {
  std::vector<T> Rows;
  std::optional<paging::Meta> Meta;
  size_t Bytes = 0;  // the size of the answer the page came from
};

// Fetches one page of rows of type T.
template <class T>
using Fetch = std::function<base::Result<Page<T>>(const base::Context&, const Request&)>;

// Fetches one page of rows of type T into page, which holds the previous
// page's rows (as the consumer left them): their storage may be reused.
template <class T>
using FetchInto = std::function<base::Error(const base::Context&, const Request&, Page<T>& page)>;

// The usage error of Params that are refused before any request, or none.
base::Error CheckParams(const Params& params);
// The page size Iterate asks for: Size in 1..100 or else 100, then Limit
// when that is smaller.
int64_t PageSize(const Params& params);

// A page fetch in two steps: Get asks for the answer of one page, Read
// reads an answer into the page (which holds the previous page's rows, as
// for FetchInto). Get may run on a helper thread, never two at once; Read
// runs on the thread that runs the sequence.
template <class T>
struct Stages {
  std::function<base::Result<std::string>(const base::Context&, const Request&)> Get;
  std::function<base::Error(std::string_view answer, Page<T>& page)> Read;
};

namespace paging_detail {

// The answers of the pages after the first, asked for by a helper thread
// while the reader reads the pages before them. The helper asks for the
// pages the first page announces, in order, up to the limit (as if every
// page held as many rows as asked for, or as page 0 when that holds more),
// the page bound and the byte cap, and stays at most one answer ahead of
// the reader; the reader checks each page as IterateInto does, so a page
// it does not reach is one the server's later answers took back, and is
// dropped.
class Ahead {
 public:
  using Get = std::function<base::Result<std::string>(const base::Context&, const Request&)>;

  explicit Ahead(Get get);
  // Stops the helper; an answer it still waits for is abandoned.
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // After page 0 (rows rows, an answer of bytes bytes, facts meta): starts
  // the helper when params ask to read ahead and the list goes on past it.
  // Without a helper, Take asks for each page itself.
  void Start(const base::Context& ctx, const Params& params, int64_t size, size_t rows, const Meta& meta, size_t bytes);
  // The answer of req's page: the helper's when it asked for that page,
  // else asked for here once the helper has stopped.
  base::Result<std::string> Take(const base::Context& ctx, const Request& req);

 private:
  struct State;
  void Stop();

  Get get_;
  std::unique_ptr<State> state_;  // while a helper runs
};

// The run of a sequence: IterateInto's algorithm over fetch.
template <class T, class FetchPage>
void Run(const base::Context& ctx, const Params& params, const base::Yield<T>& yield, FetchPage&& fetch) {
  if (base::Error err = CheckParams(params)) {
    yield(T{}, err);
    return;
  }
  const int64_t size = PageSize(params);
  int64_t count = 0;
  size_t bytes = 0;
  Page<T> got;
  for (int64_t page = 0;; ++page) {
    if (base::Error err = ctx.Err()) {
      yield(T{}, err);
      return;
    }
    if (page >= kMaxPages) {
      yield(T{}, errs::NewPaginationStalled(std::string(kReasonMaxPages), page));
      return;
    }
    got.Meta.reset();
    got.Bytes = 0;
    if (base::Error err = fetch(ctx, Request{page, size, params.Sort}, got)) {
      yield(T{}, err);
      return;
    }
    bytes += got.Bytes;
    if (bytes > kMaxListBytes) {
      yield(T{}, errs::NewPaginationStalled(std::string(kReasonTooLarge), page));
      return;
    }
    for (T& row : got.Rows) {
      if (!yield(std::move(row), base::Error())) return;
      ++count;
      if (params.Limit > 0 && count >= params.Limit) return;
    }
    if (!got.Meta || !got.Meta->HasNext()) return;
    if (got.Meta->Number != page) {
      yield(T{}, errs::NewPaginationStalled(std::string(kReasonNoAdvance), page));
      return;
    }
    if (got.Rows.empty()) {
      yield(T{}, errs::NewPaginationStalled(std::string(kReasonEmptyPage), page));
      return;
    }
  }
}

}  // namespace paging_detail

// The lazy row sequence over fetch. Nothing is fetched until the sequence
// runs, no page is fetched after the consumer says stop, and each run starts
// again at page 0. An error is the last pair (with an empty row); an error
// found before the first request is the only pair. One page's rows are kept
// from fetch to fetch, so a page can be read into the storage of the rows
// before it: a row handed over is the consumer's until it returns.
template <class T>
base::Seq<T> IterateInto(base::Context ctx, Params params, FetchInto<T> fetch) {
  return [ctx = std::move(ctx), params = std::move(params), fetch = std::move(fetch)](const base::Yield<T>& yield) {
    paging_detail::Run<T>(ctx, params, yield, fetch);
  };
}

// IterateInto over a fetch in two steps. With Params.ReadAhead, once page 0
// has announced more pages, the next page's answer is asked for while the
// rows before it are read and handed over: the requests, rows and errors
// are IterateInto's, but for a page the server's own answers take back
// before the reader gets to it (a later page that announces fewer pages, an
// answer that does not read), which is asked for and dropped.
template <class T>
base::Seq<T> IterateStages(base::Context ctx, Params params, Stages<T> stages) {
  return [ctx = std::move(ctx), params = std::move(params), stages = std::move(stages)](const base::Yield<T>& yield) {
    paging_detail::Ahead ahead(stages.Get);
    paging_detail::Run<T>(ctx, params, yield,
                          [&](const base::Context& c, const Request& req, Page<T>& page) -> base::Error {
                            auto answer = ahead.Take(c, req);
                            if (!answer.ok()) return answer.error();
                            if (base::Error err = stages.Read(*answer, page)) return err;
                            if (req.Page == 0 && page.Meta) {
                              ahead.Start(c, params, req.Size, page.Rows.size(), *page.Meta, answer->size());
                            }
                            return {};
                          });
  };
}

// IterateInto over a fetch that gives each page whole.
template <class T>
base::Seq<T> Iterate(base::Context ctx, Params params, Fetch<T> fetch) {
  FetchInto<T> into = [fetch = std::move(fetch)](const base::Context& c, const Request& req, Page<T>& page) {
    auto got = fetch(c, req);
    if (!got.ok()) return got.error();
    page = std::move(*got);
    return base::Error();
  };
  return IterateInto<T>(std::move(ctx), std::move(params), std::move(into));
}

namespace paging_detail {

// The structure of a list answer, before its rows are read.
struct Shape {
  std::vector<json::Value> Rows;
  std::optional<paging::Meta> Meta;
  std::string_view Prefix;  // "decoding a list answer" or "decoding a paged answer"
};

base::Result<Shape> ReadShape(std::string_view body);

// Where ScanShape puts the rows of a list answer.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // A new row list begins (a later "content" member replaces an earlier).
  virtual void Reset() = 0;
  // Reads the value at the cursor as the next row; a row that is not a
  // record fails the list.
  virtual base::Error Row(json::Scanner& s) = 0;
};

// ReadShape and the reading of the rows in one pass over the text: the
// answer is checked as it is read, and each row goes straight into rows.
// Gives the page facts of a paged answer; the errors are ReadShape's and
// Decode's, in the same order (a syntax error anywhere first).
base::Result<std::optional<paging::Meta>> ScanShape(std::string_view body, RowSink& rows);

// Whether body (trimmed) is an object; on true, the object's check error
// or its exact "content" member error, if any, is in *err.
bool SingleObject(std::string_view body, base::Error* err, json::Value* value);

}  // namespace paging_detail

// Reads a list answer into page: a JSON array (no Meta) or a paged object
// with "content" and "page". Empty text and null give no rows. Rows that
// read themselves from a Scanner (ScanJSON) are read in one pass over the
// text, each into the storage of a row page already holds (reset first to
// a new row's values by json::ResetRecord). On an error page's rows are
// unspecified.
template <class T>
base::Error DecodeInto(std::string_view body, Page<T>& page) {
  page.Bytes = body.size();
  page.Meta.reset();
  if constexpr (json::HasScanJSON<T>) {
    struct Sink final : paging_detail::RowSink {
      std::vector<T>& rows;
      size_t used = 0;
      explicit Sink(std::vector<T>& r) : rows(r) {}
      void Reset() override { used = 0; }
      base::Error Row(json::Scanner& s) override {
        if (used < rows.size()) {
          json::ResetRecord(rows[used]);
        } else {
          if (rows.empty()) rows.reserve(kMaxPageSize);
          rows.emplace_back();
        }
        // Read in place; a row that fails is dropped (its place is taken
        // by the next row).
        if (base::Error err = ScanJSON(s, rows[used])) return err;
        ++used;
        return {};
      }
    } sink(page.Rows);
    auto meta = paging_detail::ScanShape(body, sink);
    page.Rows.erase(page.Rows.begin() + static_cast<std::ptrdiff_t>(sink.used), page.Rows.end());
    if (!meta.ok()) return meta.error();
    page.Meta = *meta;
  } else {
    auto shape = paging_detail::ReadShape(body);
    if (!shape.ok()) return shape.error();
    page.Meta = shape->Meta;
    page.Rows.clear();
    page.Rows.reserve(shape->Rows.size());
    for (const json::Value& v : shape->Rows) {
      T row{};
      if (base::Error err = FromJSON(v, row)) return base::Errorf("%s: %w", shape->Prefix, err);
      page.Rows.push_back(std::move(row));
    }
  }
  return {};
}

// DecodeInto a new page.
template <class T>
base::Result<Page<T>> Decode(std::string_view body) {
  Page<T> page;
  if (base::Error err = DecodeInto(body, page)) return err;
  return page;
}

// Reads an answer that is not paged: a plain list, or one object as a list
// of one row. A paged object is refused.
template <class T>
base::Result<std::vector<T>> DecodeSlice(std::string_view body) {
  base::Error err;
  json::Value object;
  if (paging_detail::SingleObject(body, &err, &object)) {
    if (err) return err;
    T row{};
    if (base::Error read = FromJSON(object, row)) return base::Errorf("decoding a single-object answer: %w", read);
    std::vector<T> rows;
    rows.push_back(std::move(row));
    return rows;
  }
  auto page = Decode<T>(body);
  if (!page.ok()) return page.error();
  return std::move(page->Rows);
}

}  // namespace tav::paging
