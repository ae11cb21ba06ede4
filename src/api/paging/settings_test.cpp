/*
 * Tests that full pages ask for the largest page unless the limit is smaller, send a given sort,
 * and refuse bad input as a usage error with exit code 2. Each case is checked by capturing the
 * query that the first page request sends through a fake fetch.
 */
#include "api/paging/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errs/errs.h"

namespace tav::paging {
namespace {

// The query of the first page a list with params asks for.
std::string FirstQuery(const Params& params) {
  std::string query;
  // The fake fetch stores the encoded query of the request and returns a default-built Page<int>.
  Fetch<int> fetch = [&](const base::Context&, const Request& req) -> base::Result<Page<int>> {
    query = req.Values().Encode();
    return Page<int>{};
  };
  auto rows = base::Collect(Iterate<int>(base::Context(), params, fetch));
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  return query;
}

TEST(FullPages, AskForTheLargestPageUnlessTheLimitIsSmaller) {
  struct Case {
    int64_t limit;
    std::string query;
  };
  // A limit of 0 (all), 100 or 250 asks for size=100, while a limit of 7 asks for size=7.
  const std::vector<Case> cases = {
      {0, "page=0&size=100"},
      {7, "page=0&size=7"},
      {100, "page=0&size=100"},
      {250, "page=0&size=100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstQuery(FullPages(c.limit)), c.query) << c.limit;
    // Without a sort, CheckedFullPages must build the same query and keep the limit exactly as
    // given.
    auto checked = CheckedFullPages(c.limit);
    ASSERT_TRUE(checked.ok()) << c.limit;
    EXPECT_EQ(FirstQuery(*checked), c.query) << c.limit;
    EXPECT_EQ(checked->Limit, c.limit);
  }
}

TEST(CheckedFullPages, SendsTheSortWhenOneIsGiven) {
  auto sorted = CheckedFullPages(3, "createdAt,desc");
  ASSERT_TRUE(sorted.ok());
  // The comma in the sort is percent-encoded as %2C in the query.
  EXPECT_EQ(FirstQuery(*sorted), "page=0&size=3&sort=createdAt%2Cdesc");
  auto unsorted = CheckedFullPages(0, "");
  ASSERT_TRUE(unsorted.ok());
  EXPECT_TRUE(unsorted->Sort.empty());
}

TEST(CheckedFullPages, RefusesANegativeLimitOrAMalformedSortAsUsage) {
  struct Case {
    int64_t limit;
    std::string sort;
    std::string error;
  };
  // With limit -1, the limit error is reported even when the sort is malformed too.
  const std::vector<Case> cases = {
      {-1, "", "paging: size and limit must not be negative; pass 0 or more"},
      {-1, "name,sideways", "paging: size and limit must not be negative; pass 0 or more"},
      {0, "createdAt", R"(paging: sort "createdAt" must look like property,asc or property,desc)"},
      {5, "1st,asc", R"(paging: sort "1st,asc" must look like property,asc or property,desc)"},
  };
  for (const auto& c : cases) {
    auto params = CheckedFullPages(c.limit, c.sort);
    ASSERT_FALSE(params.ok()) << c.limit << " " << c.sort;
    EXPECT_EQ(params.error().Message(), c.error);
    // Exit code 2 is the usage-error code that every case must map to.
    EXPECT_EQ(errs::ExitCode(params.error()), 2);
  }
}

}  // namespace
}  // namespace tav::paging
