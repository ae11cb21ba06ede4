// A server that announces page after page of answers just under the answer
// size cap: one list stops at the total it may take in, with an error that
// names that total, instead of growing until the page bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

// One paged answer of a single row, padded to about 15 MiB, that always
// announces a next page.
std::string HugePage(const std::string& page) {
  return R"({"pad":")" + std::string(size_t{15} << 20, 'x') + R"(","content":[{"name":"r)" + page +
         R"(","type":"NPM"}],"page":{"size":1,"number":)" + page + R"(,"totalElements":1000000,"totalPages":1000000}})";
}

class ListCap : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("libs", "NPM"); }

  size_t Pages(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : Sent()) n += r.Method == "GET" && r.Path == path;
    return n;
  }
};

constexpr const char* kStopped = "paging stopped at page 8: the answers passed 128 MiB, the most one list may take in";

TEST_P(ListCap, RepoListStopsAtTheTotalCap) {
  p_.Inject(panel::Fault::Transform([](const panel::Request& req, httptest::Reply& reply) {
              reply.Status = 200;
              reply.Body = HugePage(req.QueryValue("page"));
            }).On("GET", "/api/repos"));
  auto r = Tav({"repo", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(kStopped));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Pages("/api/repos"), 9u);
}

TEST_P(ListCap, ApiPaginateStopsAtTheTotalCap) {
  p_.AddRoute({panel::Editions::kBoth, "GET", "/api/test/huge-pages", panel::Access::kSigned, "",
               [](panel::Exchange& x) { x.Text(200, HugePage(x.Req().QueryValue("page")), "application/json"); }});
  auto r = Tav({"api", "/api/test/huge-pages", "--paginate"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(kStopped));
  EXPECT_EQ(Pages("/api/test/huge-pages"), 9u);
}

INSTANTIATE_TEST_SUITE_P(Editions, ListCap, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
