/*
 * Tests the paging helpers: parameter checks, page-size choice, request encoding, the lazy row
 * sequences built from fetch functions, the stall and byte-cap guards, the tree and one-pass JSON
 * readers for list answers, storage reuse by DecodeInto and IterateInto, and the read-ahead helper
 * of IterateStages. Fake servers stand in for the network: FakeServer answers with decoded pages
 * and TextServer with answer texts, and each records the page numbers asked for so a test can
 * check exactly which requests a run made. Consume drives one run of a sequence and gathers the
 * rows, the final error and the number of pairs handed over. The read-ahead tests run each case
 * once without ReadAhead first, so the plain walk is the reference for what the consumer must see.
 */
#include "api/paging/paging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/strings.h"

namespace tav::paging {
namespace {

// Minimal row for the decoding tests; the defaulted equality lets whole vectors of rows be
// compared in expectations, and Consume checks that an error pair carries a default Row.
struct Row {
  std::string Name;
  friend bool operator==(const Row&, const Row&) = default;
};

// Reads the object's "name" member into r.Name, with "test.Row" as the type name in error texts,
// as the Failures cases show; ReadsBothAnswerShapes expects a "NAME" member to fill Name as well.
base::Error FromJSON(const json::Value& v, Row& r) {
  return json::ReadObject(v, "test.Row", [&](const json::Object& o) { o.Get("name", r.Name); });
}

// Builds n rows named r<from>, r<from+1> and so on; for example Rows(4, 2) gives r4 and r5, so
// page p of per rows is Rows(p * per, per) and consecutive pages join into one unbroken run.
std::vector<Row> Rows(int from, int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Row{"r" + std::to_string(from + i)});
  return rows;
}

// A fake server: answers each page from a function and records every request.
struct FakeServer {
  // Produces the page, or an error, for each request; tests set it per case.
  std::function<base::Result<Page<Row>>(const Request&)> answer;
  // Every request in arrival order, so tests can check how many pages a run asked for and with
  // which numbers.
  std::vector<Request> requests;

  // The returned fetch captures this, so the server must outlive every sequence built from it;
  // each call logs the request before answering.
  Fetch<Row> fetch() {
    return [this](const base::Context&, const Request& req) -> base::Result<Page<Row>> {
      requests.push_back(req);
      return answer(req);
    };
  }
};

// Pages of `per` rows out of `total_pages`, each numbered as asked.
std::function<base::Result<Page<Row>>(const Request&)> Paged(int per, int64_t total_pages) {
  // Rows are numbered from Page * per so pages join up, and the metadata repeats the requested
  // number, so the walk always advances; for example per 100 and total_pages 3 answer page 2 with
  // r200..r299 and Meta{100, 2, 300, 3}.
  return [=](const Request& req) -> base::Result<Page<Row>> {
    return Page<Row>{Rows(static_cast<int>(req.Page) * per, per), Meta{per, req.Page, per * total_pages, total_pages}};
  };
}

// What one run handed its consumer: rows in order, the error of the last pair, and pairs counting
// every call including the error pair.
struct Outcome {
  std::vector<Row> rows;
  base::Error err;
  int pairs = 0;
};

// Runs seq once, keeping rows until stop_after have arrived and then returning false; an error
// pair must carry an empty row and ends consumption. With stop_after 1 the first row already
// returns false, so pairs is 1.
Outcome Consume(const base::Seq<Row>& seq, size_t stop_after = SIZE_MAX) {
  Outcome run;
  seq([&](const Row& row, const base::Error& err) {
    ++run.pairs;
    if (err) {
      EXPECT_EQ(row, Row{});
      run.err = err;
      return false;
    }
    run.rows.push_back(row);
    return run.rows.size() < stop_after;
  });
  return run;
}

TEST(Params, NegativeNumbersAndBadSortsAreUsageErrors) {
  struct Case {
    Params params;
    std::string error;
  };
  // An empty expected message marks a valid case. Accepted sorts like "a.b_c,asc" and "Z9,asc"
  // against rejected "1name", "na-me", "name,ASC" and three-part entries show the property,asc or
  // property,desc shape required; with two sorts the message quotes the bad one.
  const std::vector<Case> cases = {
      {{}, ""},
      {{.Size = -1}, "paging: size and limit must not be negative; pass 0 or more"},
      {{.Limit = -5}, "paging: size and limit must not be negative; pass 0 or more"},
      {{.Sort = {"createdAt,desc", "a.b_c,asc", "Z9,asc"}}, ""},
      {{.Sort = {"name,ASC"}}, R"(paging: sort "name,ASC" must look like property,asc or property,desc)"},
      {{.Sort = {"name,asc", "1name,asc"}}, R"(paging: sort "1name,asc" must look like property,asc or property,desc)"},
      {{.Sort = {"name"}}, R"(paging: sort "name" must look like property,asc or property,desc)"},
      {{.Sort = {",asc"}}, R"(paging: sort ",asc" must look like property,asc or property,desc)"},
      {{.Sort = {"na-me,asc"}}, R"(paging: sort "na-me,asc" must look like property,asc or property,desc)"},
      {{.Sort = {"name,asc,desc"}}, R"(paging: sort "name,asc,desc" must look like property,asc or property,desc)"},
  };
  // Every non-empty error must also be of kind UsageError.
  for (const auto& c : cases) {
    base::Error err = CheckParams(c.params);
    EXPECT_EQ(err.Message(), c.error);
    if (err) {
      EXPECT_TRUE(base::IsKind<errs::UsageError>(err));
    }
  }
}

TEST(Params, PageSizeIsCappedAndFollowsASmallLimit) {
  struct Case {
    Params params;
    int64_t want;
  };
  // Size 0 means the default of 100, larger sizes are cut to 100, and a Limit below the size
  // shrinks the page to the limit: Size 20 with Limit 5 asks for 5, while a Limit of 1000 alone
  // still gets 100.
  const std::vector<Case> cases = {
      {{.Size = 0}, 100},     {{.Size = 500}, 100},          {{.Size = 20}, 20},
      {{.Size = 100}, 100},   {{.Size = 20, .Limit = 5}, 5}, {{.Size = 20, .Limit = 50}, 20},
      {{.Limit = 1000}, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageSize(c.params), c.want) << c.params.Size << "/" << c.params.Limit;
  }
}

TEST(Request, ValuesCarryPageSizeAndSortsInOrder) {
  // Request holds page, size and sorts; Values encodes them in that order, repeats sort once per
  // entry with its comma percent-encoded, and leaves sort out when there is none.
  Request req{3, 50, {"name,asc", "createdAt,desc"}};
  EXPECT_EQ(req.Values().Encode(), "page=3&size=50&sort=name%2Casc&sort=createdAt%2Cdesc");
  EXPECT_EQ((Request{0, 100, {}}.Values().Encode()), "page=0&size=100");
}

TEST(Iterate, WalksEveryAnnouncedPage) {
  // Three pages of 100 are announced, so exactly three requests numbered 0, 1 and 2 go out, each
  // at the default size of 100.
  FakeServer server{Paged(100, 3)};
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.rows.size(), 300u);
  ASSERT_EQ(server.requests.size(), 3u);
  for (int64_t p = 0; p < 3; ++p) {
    EXPECT_EQ(server.requests[p].Page, p);
    EXPECT_EQ(server.requests[p].Size, 100);
  }
}

// A row that counts how often it is copied.
struct Counted {
  // Shared by every Counted and reset before a test measures it; only copy construction and copy
  // assignment raise it, since the move operations are defaulted.
  static inline int copies = 0;
  std::string Name;
  Counted() = default;
  explicit Counted(std::string name) : Name(std::move(name)) {}
  Counted(const Counted& o) : Name(o.Name) { ++copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& o) {
    Name = o.Name;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

// Rows are handed over, not copied, from the page to the collected list.
TEST(Iterate, CollectMovesEveryRowFromItsPage) {
  // Each page builds 50 rows in place and announces 3 pages of 150 rows in all; page p names its
  // rows from p * 50, so the last row is r149.
  Fetch<Counted> fetch = [](const base::Context&, const Request& req) -> base::Result<Page<Counted>> {
    Page<Counted> page;
    for (int i = 0; i < 50; ++i) page.Rows.emplace_back("r" + std::to_string(req.Page * 50 + i));
    page.Meta = Meta{50, req.Page, 150, 3};
    return page;
  };
  Counted::copies = 0;
  // A copy count still at zero after collecting means each row went from its page to the result by
  // move.
  auto rows = base::Collect(Iterate<Counted>(base::Context(), {}, fetch), 150);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 150u);
  EXPECT_EQ(rows->front().Name, "r0");
  EXPECT_EQ(rows->back().Name, "r149");
  EXPECT_EQ(Counted::copies, 0);
}

TEST(Iterate, ALimitAsksForSmallPagesAndStopsAtIt) {
  FakeServer server{Paged(5, 10)};
  // Limit 5 under Size 20 makes the request size 5, so one page covers the limit and no second
  // request is sent although ten pages are announced.
  Outcome run = Consume(Iterate<Row>(base::Context(), {.Size = 20, .Limit = 5}, server.fetch()));
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.rows, Rows(0, 5));
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].Size, 5);

  // Here the limit 7 is not a multiple of the page size 3, so the walk takes pages 0 and 1 whole
  // and one row of page 2.
  FakeServer wide{Paged(3, 10)};
  run = Consume(Iterate<Row>(base::Context(), {.Size = 3, .Limit = 7}, wide.fetch()));
  EXPECT_EQ(run.rows, Rows(0, 7));
  EXPECT_EQ(wide.requests.size(), 3u);  // 3 + 3 + 1 rows; nothing after the seventh
}

TEST(Iterate, APlainArrayIsTheOnlyPage) {
  // A page with no metadata stands for a plain array answer: the walk takes it as the whole list
  // and never asks for page 1, however many rows it holds.
  FakeServer server{[](const Request&) -> base::Result<Page<Row>> { return Page<Row>{Rows(0, 250), std::nullopt}; }};
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.rows.size(), 250u);
  EXPECT_EQ(server.requests.size(), 1u);
}

TEST(Iterate, StoppingTheConsumerSendsNothingMore) {
  FakeServer server{Paged(2, 50)};
  // Stopping on the first row leaves one pair and one request.
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()), 1);
  EXPECT_EQ(run.rows, Rows(0, 1));
  EXPECT_EQ(run.pairs, 1);
  EXPECT_EQ(server.requests.size(), 1u);

  run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()), 2);  // the last row of page 0
  EXPECT_EQ(run.rows, Rows(0, 2));
  EXPECT_EQ(server.requests.size(), 2u);  // one more request for this run, none for page 1
}

TEST(Iterate, NothingIsFetchedUntilRunAndEachRunStartsOver) {
  FakeServer server{Paged(1, 2)};
  // Building the sequence sends nothing; each run begins again at page 0, so two runs over two
  // one-row pages make four requests, the third of them for page 0.
  auto seq = Iterate<Row>(base::Context(), {}, server.fetch());
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(Consume(seq).rows, Rows(0, 2));
  EXPECT_EQ(Consume(seq).rows, Rows(0, 2));
  ASSERT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.requests[2].Page, 0);
}

TEST(Iterate, AnErrorBeforeTheFirstRequestIsTheOnlyPair) {
  // A negative size and a malformed sort are both caught before any fetch, so the consumer gets a
  // single error pair and the server sees no request.
  for (const Params& params : {Params{.Size = -1}, Params{.Sort = {"name,up"}}}) {
    FakeServer server{Paged(1, 2)};
    Outcome run = Consume(Iterate<Row>(base::Context(), params, server.fetch()));
    EXPECT_EQ(run.pairs, 1);
    EXPECT_TRUE(base::IsKind<errs::UsageError>(run.err));
    EXPECT_TRUE(server.requests.empty());
  }
}

TEST(Iterate, AFetchErrorEndsTheListUnchangedAfterEarlierRows) {
  const base::Error boom = base::Error::New("GET /api/repos: connection reset");
  FakeServer server{[&](const Request& req) -> base::Result<Page<Row>> {
    // Page 1 fails: the consumer gets page 0's two rows and then boom itself, unwrapped, and no
    // page after it is asked for.
    if (req.Page == 1) return boom;
    return Page<Row>{Rows(0, 2), Meta{2, req.Page, 10, 5}};
  }};
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
  EXPECT_EQ(run.rows, Rows(0, 2));
  EXPECT_EQ(run.err, boom);
  EXPECT_EQ(server.requests.size(), 2u);
}

TEST(Iterate, ACancelledContextEndsTheListBeforeTheNextPage) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  FakeServer server;
  // The fetch cancels the context during the first request; page 0's row is still delivered, but
  // the list ends with ErrCanceled before page 1 is asked for, although ten pages were announced.
  server.answer = [&, cancel = cancel](const Request& req) -> base::Result<Page<Row>> {
    cancel();
    return Page<Row>{Rows(0, 1), Meta{1, req.Page, 10, 10}};
  };
  Outcome run = Consume(Iterate<Row>(ctx, {}, server.fetch()));
  EXPECT_EQ(run.rows.size(), 1u);
  EXPECT_EQ(run.err, base::ErrCanceled);
  EXPECT_EQ(server.requests.size(), 1u);
}

// One stall scenario: reason and page are what the PaginationStalled error must carry, and fetches
// is how many requests were made before the walk gave up.
struct StallCase {
  std::string name;
  std::function<base::Result<Page<Row>>(const Request&)> answer;
  std::string reason;
  int64_t page;
  size_t fetches;
};

TEST(Iterate, AServerWhosePagingDoesNotMoveIsStopped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Paged(1, kMax) announces pages without end; the walk gives up with kReasonMaxPages at page
  // 1000 after 1000 requests.
  const std::vector<StallCase> cases = {
      {"empty page while more is announced",
       [](const Request&) -> base::Result<Page<Row>> {
         // Empty content while three pages are announced is caught on the very first answer.
         return Page<Row>{{}, Meta{100, 0, 0, 3}};
       },
       std::string(kReasonEmptyPage), 0, 1},
      {"page 0 answered for page 1",
       [](const Request&) -> base::Result<Page<Row>> {
         // Every answer claims page 0; page 0 passes, but the answer to page 1 does not advance,
         // so two fetches and page 1 in the error.
         return Page<Row>{Rows(0, 1), Meta{1, 0, 5, 5}};
       },
       std::string(kReasonNoAdvance), 1, 2},
      {"page number at the top of the range",
       [](const Request&) -> base::Result<Page<Row>> {
         // A reported number of kMax is refused on the first answer with kReasonNoAdvance.
         return Page<Row>{Rows(0, 1), Meta{1, kMax, kMax, kMax}};
       },
       std::string(kReasonNoAdvance), 0, 1},
      {"page number at the top with a small total",
       [](const Request&) -> base::Result<Page<Row>> {
         // Even with a total of one page, which would otherwise end the list quietly, the kMax
         // number is reported as a stall.
         return Page<Row>{Rows(0, 1), Meta{1, kMax, 1, 1}};
       },
       std::string(kReasonNoAdvance), 0, 1},
      {"endless pages", Paged(1, kMax), std::string(kReasonMaxPages), 1000, 1000},
      {"endless answers just under 16 MiB",
       [](const Request& req) -> base::Result<Page<Row>> {
         Page<Row> page{Rows(0, 1), Meta{1, req.Page, kMax, kMax}};
         // Each answer reports 16 MiB minus one byte: eight of them total 128 MiB minus 8, still
         // within the cap, while the ninth passes 128 MiB, so the walk stops at page 8 after nine
         // fetches.
         page.Bytes = (size_t{16} << 20) - 1;
         return page;
       },
       std::string(kReasonTooLarge), 8, 9},
  };
  for (const auto& c : cases) {
    FakeServer server{c.answer};
    Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
    // As extracts the typed error; its Reason, its Page and the formatted message must all agree
    // with the case.
    auto stalled = base::As<errs::PaginationStalled>(run.err);
    ASSERT_TRUE(stalled) << c.name << ": " << run.err.Message();
    EXPECT_EQ(stalled->Reason, c.reason) << c.name;
    EXPECT_EQ(stalled->Page, c.page) << c.name;
    EXPECT_EQ(server.requests.size(), c.fetches) << c.name;
    EXPECT_EQ(run.err.Message(), base::Sprintf("paging stopped at page %d: %s", c.page, c.reason));
  }
}

TEST(Iterate, AListUpToTheByteCapIsWhole) {
  // 1,000 pages whose answers add up to exactly the cap pass.
  FakeServer server{[](const Request& req) -> base::Result<Page<Row>> {
    Page<Row> page{Rows(0, 1), Meta{1, req.Page, 1000, 1000}};
    // Every page carries cap / 1000 bytes and page 0 also the remainder, so the 1000 pages add up
    // to exactly kMaxListBytes: reaching the cap is allowed, only passing it stops the list.
    page.Bytes = kMaxListBytes / 1000 + (req.Page == 0 ? kMaxListBytes % 1000 : 0);
    return page;
  }};
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.rows.size(), 1000u);
}

TEST(Decode, ThePageKnowsTheSizeOfItsAnswer) {
  // Bytes counts the whole body, leading and trailing spaces included.
  const std::string body = R"( {"content":[{"name":"a"}],"page":{"number":0,"totalPages":1}} )";
  auto page = Decode<Row>(body);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Bytes, body.size());
}

TEST(Iterate, TheLastAnnouncedPageEndsTheListQuietly) {
  FakeServer server{[](const Request& req) -> base::Result<Page<Row>> {
    // Page 1 is empty but it is the last of the two announced pages, so the empty-page stall does
    // not apply.
    return Page<Row>{req.Page == 1 ? std::vector<Row>{} : Rows(0, 1), Meta{1, req.Page, 1, 2}};
  }};
  Outcome run = Consume(Iterate<Row>(base::Context(), {}, server.fetch()));
  EXPECT_FALSE(run.err);  // an empty last page is not a stall
  EXPECT_EQ(server.requests.size(), 2u);
}

TEST(MetaHasNext, NeverOverflows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Number and TotalPages are the second and fourth fields; the cases sit at the ends of the int64
  // range, where Number + 1 or TotalPages - Number computed directly would overflow.
  EXPECT_TRUE((Meta{0, 0, 0, 2}.HasNext()));
  EXPECT_FALSE((Meta{0, 1, 0, 2}.HasNext()));
  EXPECT_FALSE((Meta{0, 0, 0, 0}.HasNext()));
  EXPECT_FALSE((Meta{0, 5, 0, -3}.HasNext()));
  EXPECT_TRUE((Meta{0, kMax, 0, 0}.HasNext()));
  EXPECT_FALSE((Meta{0, kMax, 0, kMin}.HasNext()));
  EXPECT_TRUE((Meta{0, kMin, 0, kMin + 2}.HasNext()));
}

TEST(Decode, ReadsBothAnswerShapes) {
  // A top-level array is a plain answer with no metadata; member names match regardless of case,
  // so "NAME" fills Name.
  auto plain = Decode<Row>(R"([{"name":"a"},{"NAME":"b"}])");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->Rows, (std::vector<Row>{{"a"}, {"b"}}));
  EXPECT_FALSE(plain->Meta);

  // "Content" matches content regardless of case, and unknown members inside and beside "page" are
  // ignored.
  auto paged = Decode<Row>(R"( {"Content":[{"name":"a"}],"page":{"size":1,"number":2,"totalElements":9,
                                "totalPages":9,"extra":true},"other":1} )");
  ASSERT_TRUE(paged.ok()) << paged.error().Message();
  EXPECT_EQ(paged->Rows, (std::vector<Row>{{"a"}}));
  ASSERT_TRUE(paged->Meta);
  EXPECT_EQ(*paged->Meta, (Meta{1, 2, 9, 9}));

  // An object with content but no page member still decodes, only without metadata.
  auto no_page = Decode<Row>(R"({"content":[]})");
  ASSERT_TRUE(no_page.ok());
  EXPECT_FALSE(no_page->Meta);
}

TEST(Decode, EmptyAndNullAreNoRows) {
  // Empty, whitespace-only and null bodies all decode to no rows and no metadata rather than an
  // error.
  for (std::string body : {"", "  \n", "null", " null "}) {
    auto page = Decode<Row>(body);
    ASSERT_TRUE(page.ok()) << body;
    EXPECT_TRUE(page->Rows.empty());
    EXPECT_FALSE(page->Meta);
  }
}

TEST(Decode, Failures) {
  struct Case {
    std::string body, error;
  };
  // Messages name the shape being read: a body opening with neither [ nor { is a list answer with
  // its first character quoted, and a "content" that is missing or null counts as no content
  // member.
  const std::vector<Case> cases = {
      {"<html><body>Bad gateway</body></html>", R"(decoding a list answer: expected a JSON array or object, got "<")"},
      {"[{\"name\":\"a\"}", "decoding a list answer: unexpected end of JSON input"},
      {R"(["a"])", "decoding a list answer: json: cannot unmarshal string into a value of type test.Row"},
      {R"({"content":)", "decoding a paged answer: unexpected end of JSON input"},
      {R"({"page":{"number":0}})", R"(decoding a paged answer: the object has no "content" member)"},
      {R"({"content":null})", R"(decoding a paged answer: the object has no "content" member)"},
      {R"({"content":[1]})", "decoding a paged answer: json: cannot unmarshal number into a value of type test.Row"},
      {"\xC3\xA9t\xC3\xA9", R"(decoding a list answer: expected a JSON array or object, got "é")"},
  };
  for (const auto& c : cases) {
    auto page = Decode<Row>(c.body);
    ASSERT_FALSE(page.ok()) << c.body;
    EXPECT_EQ(page.error().Message(), c.error);
  }
}

TEST(DecodeSlice, ReadsAPlainListOrOneObject) {
  // DecodeSlice takes a single object as a one-row list, a plain array as is, and null as no rows.
  auto one = DecodeSlice<Row>(R"({"name":"solo"})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (std::vector<Row>{{"solo"}}));

  auto list = DecodeSlice<Row>(R"([{"name":"a"},{"name":"b"}])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);

  auto none = DecodeSlice<Row>("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DecodeSlice, RefusesAPagedObject) {
  // An object shaped like a paged answer is refused with a pointer to Decode, while a broken
  // single object is reported as a single-object answer.
  auto paged = DecodeSlice<Row>(R"({"content":[],"page":{"totalPages":0}})");
  ASSERT_FALSE(paged.ok());
  EXPECT_EQ(paged.error().Message(),
            "decoding a list answer: got a paged {content, page} object where a plain list or object was expected; "
            "use Decode for paged lists");
  auto broken = DecodeSlice<Row>("{\"name\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "decoding a single-object answer: unexpected end of JSON input");
}

// The same row read two ways: TreeRow from the checked tree, ScanRow in one
// pass with a Scanner.
struct TreeRow {
  std::string Name;
  int64_t N = 0;
};
// ScanRow adds nothing to TreeRow; as a distinct type it gets ScanJSON while TreeRow gets
// FromJSON, so the same bodies can be decoded both ways.
struct ScanRow : TreeRow {};

template <class V, class R>
requires(json::RecordOf<R, TreeRow> || json::RecordOf<R, ScanRow>) void Fields(V& v, R& r) {
  v("name", r.Name);
  v("n", r.N);
}

// Both readers use "test.Row" as the type name, so their error texts can compare equal.
base::Error FromJSON(const json::Value& v, TreeRow& r) { return json::ReadRecord(v, r, "test.Row"); }
base::Error ScanJSON(json::Scanner& s, ScanRow& r) { return json::ScanRecord(s, r, "test.Row"); }

template <class T>
std::string Decoded(std::string_view body) {
  // Renders the result as one string, either the error text or the byte count, each row as name/n
  // and the four metadata numbers, so a single comparison covers every part of two decodings.
  auto page = Decode<T>(body);
  if (!page.ok()) return "error: " + page.error().Message();
  std::string out = "bytes " + std::to_string(page->Bytes) + ";";
  for (const T& row : page->Rows) out += " " + row.Name + "/" + std::to_string(row.N);
  if (page->Meta) {
    out += base::Sprintf("; page %d %d %d %d", page->Meta->Size, page->Meta->Number, page->Meta->TotalElements,
                         page->Meta->TotalPages);
  }
  return out;
}

TEST(Decode, OnePassReadsEveryAnswerAsTheTreeDoes) {
  // Both readers must render each body identically, covering duplicate and differently cased
  // members, escaped names, trailing bytes, syntax errors after bad rows and nesting depth; the
  // two deeply nested bodies differ by one level around json::kMaxDepth, so both readers must put
  // the depth limit in the same place.
  const std::vector<std::string> bodies = {
      R"([{"name":"a","n":1},{"NAME":"b","n":"x"},null])",
      R"( {"Content":[{"name":"a"}],"page":{"size":1,"number":2,"totalElements":9,"totalPages":9,"x":true}} )",
      // the last "content" array holds the rows, even after a bad row in an
      // earlier one; members of other kinds read as absent
      R"({"content":[1],"content":[{"name":"b"}],"CONTENT":null,"content":{"name":"c"}})",
      R"({"content":[{"name":"a"}],"content":[{"name":"b"},"bad",{"name":"c"}]})",
      // the last "page" object holds the facts, read afresh
      R"({"page":{"number":1,"totalPages":5},"content":[],"Page":{"totalPages":3},"page":7})",
      R"({"\u0063ontent":[{"n\u0061me":"esc"}],"pa\u0067e":{"size":1e2}})",
      "\f [{\"name\":\"trimmed\"}] \xc2\xa0",
      "",
      "  \n",
      "null",
      "[]",
      "{}",
      R"({"content":[]})",
      R"({"page":{"number":0}})",
      R"({"content":null})",
      // syntax errors win over bad rows, wherever they are
      R"([1, {"name":"a"}] x)",
      R"({"content":[1],"page":})",
      R"([{"name":"a"},])",
      "[{\"name\":\"a\"}",
      R"({"content":[{"name":"a"}] "page":{}})",
      R"({"content":)",
      "[{\"name\":\"a\x01\"}]",
      "{\"content\":[{\"u\":" + std::string(json::kMaxDepth - 2, '[') + std::string(json::kMaxDepth - 2, ']') + "}]}",
      "{\"content\":[{\"u\":" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + "}]}",
      // neither an array nor an object
      "<html><body>Bad gateway</body></html>",
      "\xC3\xA9t\xC3\xA9",
      R"("text")",
      "12",
      R"(["a"])",
      R"({"content":[1]})",
      R"({"content":[{"name":"a"},true,{"name":[}]})",
  };
  for (const std::string& body : bodies) {
    EXPECT_EQ(Decoded<ScanRow>(body), Decoded<TreeRow>(body)) << body;
  }
}

// A page cut short anywhere fails as the tree does, with the same text.
TEST(Decode, EveryCutOfAPageFailsAsTheTreeDoes) {
  // Escapes, spaces around colons, unread members with nested arrays and objects, and an exponent
  // give each prefix a different place to end.
  const std::string body =
      R"({"content":[{"name":"a\u00e9","n":1},{ "n" : -2 , "name" : "b" },{"x":[true,null,{"y":1.5e3}],"name":"c"}],)"
      R"( "page":{"size":3,"number":0,"totalElements":3,"totalPages":1}})";
  ASSERT_EQ(Decoded<ScanRow>(body), Decoded<TreeRow>(body));
  // Every prefix from the empty string to one byte short of the whole body; the empty one succeeds
  // with no rows, the rest must fail with the same text in both readers.
  for (size_t n = 0; n < body.size(); ++n) {
    const std::string cut = body.substr(0, n);
    EXPECT_EQ(Decoded<ScanRow>(cut), Decoded<TreeRow>(cut)) << cut;
  }
}

// A row with fields that start from values other than empty.
struct FullRow {
  std::string Name;
  // Note and N start from non-empty defaults and Tag is optional, so a reused row that kept an
  // earlier value instead of its default shows up in the rendered text.
  std::string Note = "none";
  int64_t N = 7;
  std::optional<std::string> Tag;
  std::vector<std::string> List;
};

template <class V, class R>
requires json::RecordOf<R, FullRow>
void Fields(V& v, R& r) {
  // Covers string, integer, optional and list fields, each read the same way by ScanRecord.
  v("name", r.Name);
  v("note", r.Note);
  v("n", r.N);
  v("tag", r.Tag);
  v("list", r.List);
}

// Only the scanning reader is given, so FullRow is always read in one pass.
base::Error ScanJSON(json::Scanner& s, FullRow& r) { return json::ScanRecord(s, r, "test.FullRow"); }

std::string RowText(const FullRow& row) {
  // Fields joined by "/", an absent tag shown as "-" and the list joined by commas; a default row
  // named b with tag t renders as b/none/7/t/.
  return row.Name + "/" + row.Note + "/" + std::to_string(row.N) + "/" + row.Tag.value_or("-") + "/" +
         base::Join(row.List, ",");
}

std::string Shown(const base::Error& err, const Page<FullRow>& page) {
  // Like Decoded, but with only the page number and total pages from the metadata.
  if (err) return "error: " + err.Message();
  std::string out = "bytes " + std::to_string(page.Bytes) + ";";
  for (const FullRow& row : page.Rows) out += " " + RowText(row);
  if (page.Meta) out += base::Sprintf("; page %d %d", page.Meta->Number, page.Meta->TotalPages);
  return out;
}

const std::vector<std::string>& ReuseBodies() {
  // Each body leaves something behind for the next: long strings, rows with set optional and list
  // fields, more rows than later bodies, metadata, duplicate content members, a bad row and a
  // trailing syntax error.
  static const std::vector<std::string> bodies = {
      R"({"content":[{"name":"a name longer than fifteen bytes","note":"a note longer than fifteen bytes","n":1,
          "tag":"t","list":["x","y"]},{"name":"b","n":2},{"name":"c","note":"n3"}],"page":{"number":0,"totalPages":2}})",
      R"([{"name":"only"}])",
      R"([{},{"NAME":"second"},{"note":null,"n":null,"tag":null,"list":null}])",
      R"({"content":[{"name":"x"},{"name":"y"}],"content":[{"tag":"last"}]})",
      R"({"content":[{"name":"a"},true,{"name":"b"}]})",
      R"([{"name":"a","n":"x","list":[1,"k"]},{"name":"b"}] x)",
      R"({"content":[],"page":{"number":3,"totalPages":9}})",
      "null",
      "[]",
  };
  return bodies;
}

// A page read into the rows of an earlier page holds exactly what a new page
// would: no member value, row or page fact of the earlier page stays.
TEST(DecodeInto, AFilledPageReadsAsANewOne) {
  // Every ordered pair of bodies: the second is read into a fresh page for the expected text, then
  // into a page already filled by the first, whose result is ignored even when it failed.
  for (const std::string& before : ReuseBodies()) {
    for (const std::string& body : ReuseBodies()) {
      Page<FullRow> fresh;
      const std::string want = Shown(DecodeInto(body, fresh), fresh);
      Page<FullRow> page;
      (void)DecodeInto(before, page);
      EXPECT_EQ(Shown(DecodeInto(body, page), page), want) << before << "\nthen\n" << body;
    }
  }
}

// Reading a page into the rows of the page before reuses their texts'
// storage, row for row.
TEST(DecodeInto, ReusesTheStorageOfTheRowsBefore) {
  const std::string long_a(40, 'a'), long_b(30, 'b');
  Page<FullRow> page;
  // The 40-byte names need heap buffers and the later 30-byte names fit inside them, so the test
  // expects DecodeInto to assign into the existing strings and keep each row's buffer address.
  ASSERT_FALSE(DecodeInto(R"([{"name":")" + long_a + R"("},{"name":")" + long_a + R"("}])", page));
  const char* first = page.Rows[0].Name.data();
  const char* second = page.Rows[1].Name.data();
  ASSERT_FALSE(DecodeInto(R"([{"name":")" + long_b + R"("},{"name":")" + long_b + R"("}])", page));
  ASSERT_EQ(page.Rows.size(), 2u);
  EXPECT_EQ(page.Rows[0].Name, long_b);
  EXPECT_EQ(page.Rows[0].Name.data(), first);
  EXPECT_EQ(page.Rows[1].Name.data(), second);
}

// Over pages read into one page's storage, each consumer gets the rows of
// its page, whether it reads a row in place or keeps it by moving it.
TEST(IterateInto, EachRowIsItsPagesWhetherReadOrMoved) {
  const std::vector<std::string> bodies = {
      R"({"content":[{"name":"a name longer than fifteen bytes","note":"kept","n":1},{"name":"b","tag":"t"}],
          "page":{"number":0,"totalPages":3}})",
      R"({"content":[{"name":"c"}],"page":{"number":1,"totalPages":3}})",
      R"({"content":[{"note":"d"},{"name":"e"},{"name":"f","list":["z"]}],"page":{"number":2,"totalPages":3}})",
  };
  std::vector<int64_t> asked;
  // Each request decodes its page's text into the page IterateInto supplies and records the number
  // asked for.
  FetchInto<FullRow> fetch = [&](const base::Context&, const Request& req, Page<FullRow>& page) {
    asked.push_back(req.Page);
    return DecodeInto(bodies[static_cast<size_t>(req.Page)], page);
  };
  // Absent fields show their defaults on every page; the row with only a note renders as an empty
  // name then /d/7/-/, so nothing from an earlier row leaks in although the pages share storage.
  const std::string want =
      "a name longer than fifteen bytes/kept/1/-/ b/none/7/t/ c/none/7/-/ /d/7/-/ e/none/7/-/ f/none/7/-/z";
  // Once reading rows in place and once moving them out; after a move the shared storage must
  // still take the next page, and the kept rows must keep their values after later pages are read.
  for (bool move : {false, true}) {
    asked.clear();
    std::vector<FullRow> kept;
    std::string seen;
    IterateInto<FullRow>(base::Context(), {}, fetch)([&](FullRow&& row, const base::Error& err) {
      EXPECT_FALSE(err) << err.Message();
      seen += (seen.empty() ? "" : " ") + RowText(row);
      if (move) kept.push_back(std::move(row));
      return true;
    });
    EXPECT_EQ(seen, want) << move;
    EXPECT_EQ(asked, (std::vector<int64_t>{0, 1, 2}));
    if (move) {
      ASSERT_EQ(kept.size(), 6u);
      EXPECT_EQ(kept[0].Name, "a name longer than fifteen bytes");
      EXPECT_EQ(kept[3].Note, "d");
    }
  }
}

// --- reading ahead ---

// The answer text of one page: rows named from `from`, and the page facts
// unless plain.
std::string Answer(int from, int n, std::optional<Meta> meta, size_t pad = 0) {
  // A paged object when meta is given, otherwise a plain array, with rows named r<from> onward;
  // pad appends that many trailing spaces.
  std::string body = meta ? R"({"content":[)" : "[";
  for (int i = 0; i < n; ++i) body += (i ? ",{\"name\":\"r" : "{\"name\":\"r") + std::to_string(from + i) + "\"}";
  body += "]";
  if (meta) {
    body += base::Sprintf(R"(,"page":{"size":%d,"number":%d,"totalElements":%d,"totalPages":%d}})", meta->Size,
                          meta->Number, meta->TotalElements, meta->TotalPages);
  }
  body.append(pad, ' ');
  return body;
}

// A server of answer texts whose Get may run on the helper thread: it
// records every request, and how many were in flight at once.
struct TextServer {
  // Gives the answer text, or an error, for each request; it may be called from the helper thread.
  std::function<base::Result<std::string>(const Request&)> answer;
  // Guards pages; the counters are atomics and need no lock.
  std::mutex mu;
  std::vector<int64_t> pages;
  // Gets running at this moment; most_in_flight keeps the highest value ever reached.
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  Stages<Row> stages() {
    Stages<Row> st;
    st.Get = [this](const base::Context&, const Request& req) -> base::Result<std::string> {
      // Raises most_in_flight to now unless it is already at least now; compare_exchange_weak
      // reloads most on failure, so the loop ends once most is at least now.
      const int now = ++in_flight;
      for (int most = most_in_flight; now > most && !most_in_flight.compare_exchange_weak(most, now);) {
      }
      {
        std::lock_guard lock(mu);
        pages.push_back(req.Page);
      }
      auto got = answer(req);
      --in_flight;
      return got;
    };
    // Decodes into the supplied page and wraps any failure with a GET prefix through %w.
    st.Read = [](std::string_view text, Page<Row>& page) -> base::Error {
      if (base::Error err = DecodeInto(text, page)) return base::Errorf("GET /api/things: %w", err);
      return {};
    };
    return st;
  }
};

// Full pages of `per` rows out of `total`, as text.
std::function<base::Result<std::string>(const Request&)> PagedText(int per, int64_t total) {
  // Text form of Paged: per rows on each page, numbered from Page * per, with total pages
  // announced.
  return [=](const Request& req) -> base::Result<std::string> {
    return Answer(static_cast<int>(req.Page) * per, per, Meta{per, req.Page, per * total, total});
  };
}

struct AheadCase {
  // name labels failures; stop_after is passed to Consume so a case can model a consumer that
  // stops early.
  std::string name;
  Params params;
  std::function<base::Result<std::string>(const Request&)> answer;
  bool same_requests;  // the server's answers agree with each other
  size_t stop_after = SIZE_MAX;
};

// Reading ahead gives the rows, the error and the requests of the plain
// run; only where a later answer takes back what page 0 announced (or the
// consumer stops) are up to two more pages asked for, and dropped.
TEST(IterateStages, ReadingAheadChangesNothingTheConsumerSees) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const base::Error boom = base::Error::New("GET /api/things: connection reset");
  const std::vector<AheadCase> cases = {
      {"every announced page", {}, PagedText(3, 6), true},
      {"one page", {}, PagedText(3, 1), true},
      {"a plain array",
       {},
       [](const Request&) -> base::Result<std::string> { return Answer(0, 250, std::nullopt); },
       true},
      {"a limit inside a page", {.Size = 3, .Limit = 7}, PagedText(3, 10), true},
      {"a limit at the end of a page", {.Size = 3, .Limit = 6}, PagedText(3, 10), true},
      {"a limit within page 0", {.Size = 20, .Limit = 5}, PagedText(5, 10), true},
      {"pages shorter than asked, under a limit",  // more pages than page 0 lets one expect
       {.Size = 3, .Limit = 7},
       [](const Request& req) -> base::Result<std::string> {
         // Pages hold 2 rows though 3 were asked for, so the limit of 7 takes four pages, not the
         // three page 0 would suggest; the requests must still match exactly.
         return Answer(static_cast<int>(req.Page) * 2, 2, Meta{3, req.Page, 20, 10});
       },
       true},
      {"pages longer than asked, under a limit",  // a server that keeps a page size of its own
       {.Size = 3, .Limit = 10},
       [](const Request& req) -> base::Result<std::string> {
         // Five-row pages against a size of 3 and a limit of 10: two pages give the ten rows.
         return Answer(static_cast<int>(req.Page) * 5, 5, Meta{5, req.Page, 50, 10});
       },
       true},
      {"a total that grows",
       {},
       [](const Request& req) -> base::Result<std::string> {
         // Pages 0 and 1 announce 3 pages and later ones 5, so the walk reads five pages, and
         // read-ahead must ask for exactly those.
         return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 9, req.Page < 2 ? 3 : 5});
       },
       true},
      {"a total that shrinks",
       {},
       [](const Request& req) -> base::Result<std::string> {
         // Pages 0 and 1 announce 8 pages but page 2 announces 3, so the plain walk ends after
         // page 2 while the helper may already have asked for a later page, hence false.
         return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 9, req.Page < 2 ? 8 : 3});
       },
       false},
      {"page 1 answered for page 2",
       {},
       [](const Request& req) -> base::Result<std::string> {
         // Page 2 is answered as page 1, a no-advance stall at page 2 in the plain walk.
         const int64_t n = req.Page == 2 ? 1 : req.Page;
         return Answer(static_cast<int>(n), 1, Meta{1, n, 6, 6});
       },
       false},
      {"an empty page while more is announced",
       {},
       [](const Request& req) -> base::Result<std::string> {
         // Page 3 comes back empty while 8 pages are announced, an empty-page stall.
         return Answer(static_cast<int>(req.Page), req.Page == 3 ? 0 : 1, Meta{1, req.Page, 8, 8});
       },
       false},
      {"an answer that does not read",
       {},
       [](const Request& req) -> base::Result<std::string> {
         // Page 2's text is not JSON, so Read fails there and its wrapped message must reach the
         // consumer as in the plain run.
         if (req.Page == 2) return std::string("<html>busy</html>");
         return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 8, 8});
       },
       false},
      {"a request that fails",
       {},
       [&](const Request& req) -> base::Result<std::string> {
         // Page 3's Get returns boom; the case is marked true, so read-ahead must not have asked
         // for page 4 by then.
         if (req.Page == 3) return boom;
         return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 8, 8});
       },
       true},
      {"endless pages", {}, PagedText(1, kMax), true},
      {"a consumer that stops on page 1", {}, PagedText(2, 8), false, 3},
  };
  // Each case runs once without ReadAhead for the expected outcome and requests, then twice with
  // it on a sequence built once.
  for (const auto& c : cases) {
    TextServer plain{c.answer};
    Params params = c.params;
    const Outcome want = Consume(IterateStages<Row>(base::Context(), params, plain.stages()), c.stop_after);
    TextServer ahead{c.answer};
    params.ReadAhead = true;
    const auto seq = IterateStages<Row>(base::Context(), params, ahead.stages());
    for (int run = 0; run < 2; ++run) {  // each run starts over, with a helper of its own
      // pages is cleared for each run, but the in-flight counters build up across both runs.
      ahead.pages.clear();
      const Outcome got = Consume(seq, c.stop_after);  // the helper has ended when the run has
      EXPECT_EQ(got.rows, want.rows) << c.name;
      EXPECT_EQ(got.err.Message(), want.err.Message()) << c.name;
      EXPECT_EQ(got.pairs, want.pairs) << c.name;
      if (c.same_requests) {
        EXPECT_EQ(ahead.pages, plain.pages) << c.name;
      } else {
        ASSERT_GE(ahead.pages.size(), plain.pages.size()) << c.name;
        EXPECT_LE(ahead.pages.size(), plain.pages.size() + 2) << c.name;
        // Requests must still go out in order 0, 1, 2 and so on, with no page skipped or repeated.
        for (size_t i = 0; i < ahead.pages.size(); ++i) EXPECT_EQ(ahead.pages[i], int64_t(i)) << c.name;
      }
    }
    // No two Gets ever ran at the same time in either run.
    EXPECT_EQ(ahead.most_in_flight, 1) << c.name;
  }
  // Without ReadAhead the two-step form is IterateInto's.
  TextServer stalled{[](const Request& req) -> base::Result<std::string> {
    // Page 2 is answered as page 1: without ReadAhead the walk stops with the no-advance message
    // after exactly three requests.
    return Answer(0, 1, Meta{1, req.Page == 2 ? 1 : req.Page, 6, 6});
  }};
  const Outcome run = Consume(IterateStages<Row>(base::Context(), {}, stalled.stages()));
  EXPECT_EQ(run.err.Message(), "paging stopped at page 2: the page number did not advance");
  EXPECT_EQ(stalled.pages, (std::vector<int64_t>{0, 1, 2}));
  // A consumer that may stop early (the owner search) sees nothing asked
  // for after it says stop.
  TextServer stopped{PagedText(2, 8)};
  // Three rows of two-row pages need pages 0 and 1 only, so page 2 is never asked for.
  const Outcome early = Consume(IterateStages<Row>(base::Context(), {}, stopped.stages()), 3);
  EXPECT_EQ(early.rows, Rows(0, 3));
  EXPECT_EQ(stopped.pages, (std::vector<int64_t>{0, 1}));
}

// The helper stops where the reader's byte cap stops the list, and asks
// for nothing after it (one run each way: the answers add up to the cap).
TEST(IterateStages, TheHelperStopsAtTheByteCapAsTheReaderDoes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto answer = [](const Request& req) -> base::Result<std::string> {
    std::string body = Answer(0, 1, Meta{1, req.Page, kMax, kMax});
    // Each answer is padded with spaces to 16 MiB minus one byte, so as in the stall case the
    // ninth answer passes the 128 MiB cap and the list stops at page 8.
    body.resize((size_t{16} << 20) - 1, ' ');
    return body;
  };
  TextServer plain{answer};
  const Outcome want = Consume(IterateStages<Row>(base::Context(), {}, plain.stages()));
  TextServer ahead{answer};
  const Outcome got = Consume(IterateStages<Row>(base::Context(), {.ReadAhead = true}, ahead.stages()));
  EXPECT_EQ(want.err.Message(), "paging stopped at page 8: the answers passed 128 MiB, the most one list may take in");
  EXPECT_EQ(got.err.Message(), want.err.Message());
  EXPECT_EQ(got.rows, want.rows);
  // Read-ahead must ask for exactly the same pages, so the helper never requests page 9 after the
  // reader's cap.
  EXPECT_EQ(ahead.pages, plain.pages);
}

// The next page is asked for while the consumer still holds the rows of
// the page before it.
TEST(IterateStages, TheNextPageIsOnItsWayWhileTheRowsBeforeItAreRead) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t asked = -1;
  Stages<Row> st;
  // Records the page asked for and wakes the consumer; three pages of two rows each.
  st.Get = [&](const base::Context&, const Request& req) -> base::Result<std::string> {
    {
      std::lock_guard lock(mu);
      asked = req.Page;
    }
    cv.notify_all();
    return Answer(static_cast<int>(req.Page) * 2, 2, Meta{2, req.Page, 6, 3});
  };
  st.Read = [](std::string_view text, Page<Row>& page) { return DecodeInto(text, page); };
  std::vector<bool> seen_ahead;
  size_t rows = 0;
  IterateStages<Row>(base::Context(), {.ReadAhead = true}, st)([&](Row&&, const base::Error& err) {
    EXPECT_FALSE(err) << err.Message();
    // rows counts the rows before this one, so rows / 2 is this row's page; after the increment an
    // even count marks a page's second and last row.
    const int64_t page = static_cast<int64_t>(rows++ / 2);
    std::unique_lock lock(mu);
    // Page 0's first row may come before the helper has started; by the
    // page's last row, the next page (when there is one) has been asked for.
    if (rows % 2 == 0 && page < 2) {
      // Waits up to 30 seconds for a request past the current page; pages 0 and 1 each have a
      // following page while page 2 is the last, so two waits are made and both must succeed.
      seen_ahead.push_back(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked > page; }));
    }
    return true;
  });
  EXPECT_EQ(rows, 6u);
  EXPECT_EQ(seen_ahead, (std::vector<bool>{true, true}));
}

// A consumer that stops, or a cancelled list, ends the run at once: the
// request the helper waits for is abandoned, not waited out.
TEST(IterateStages, EndingTheRunAbandonsTheRequestOnItsWay) {
  for (bool cancel_it : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Stages<Row> st;
    // Pages 0 and 1 answer at once with one row each; page 2's Get blocks until its context is
    // cancelled and then returns that context's error.
    st.Get = [](const base::Context& c, const Request& req) -> base::Result<std::string> {
      if (req.Page >= 2) {
        c.Wait();  // a request that never answers, until it is given up
        return c.Err();
      }
      return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 5, 5});
    };
    st.Read = [](std::string_view text, Page<Row>& page) { return DecodeInto(text, page); };
    Outcome run;
    // After two rows the consumer either stops or cancels and asks for more; either way the run
    // must return instead of waiting on page 2's blocked request.
    IterateStages<Row>(ctx, {.ReadAhead = true}, st)([&](Row&& row, const base::Error& err) {
      ++run.pairs;
      if (err) {
        run.err = err;
        return false;
      }
      run.rows.push_back(std::move(row));
      if (run.rows.size() < 2) return true;
      if (!cancel_it) return false;
      cancel();
      return true;
    });
    EXPECT_EQ(run.rows, Rows(0, 2)) << cancel_it;
    // Stopping gives no error pair, while cancelling gives ErrCanceled as the last pair.
    EXPECT_EQ(run.err, cancel_it ? base::ErrCanceled : base::Error()) << cancel_it;
  }
}

// A Get that throws on the helper throws again on the caller's thread, as
// in the plain walk, once the reader asks for that page itself: nothing is
// swallowed and the run does not hang.
TEST(IterateStages, AGetThatThrowsThrowsOnTheCallersThread) {
  for (bool read_ahead : {false, true}) {
    TextServer server{[](const Request& req) -> base::Result<std::string> {
      // Page 2's Get throws instead of returning an error; pages 0 and 1 each give one row first.
      if (req.Page == 2) throw std::runtime_error("out of memory");
      return Answer(static_cast<int>(req.Page), 1, Meta{1, req.Page, 5, 5});
    }};
    std::vector<Row> rows;
    const auto seq = IterateStages<Row>(base::Context(), {.ReadAhead = read_ahead}, server.stages());
    // The exception must come out of the run call itself in both modes, after the two earlier rows
    // were delivered.
    EXPECT_THROW(seq([&](Row&& row, const base::Error& err) {
                   EXPECT_FALSE(err) << err.Message();
                   rows.push_back(std::move(row));
                   return true;
                 }),
                 std::runtime_error)
        << read_ahead;
    EXPECT_EQ(rows, Rows(0, 2)) << read_ahead;
  }
}
}  // namespace
}  // namespace tav::paging
