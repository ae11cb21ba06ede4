#include "httpx/client.h"

#include <gtest/gtest.h>

#include "httptest/server.h"

namespace tav::httpx {
namespace {

TEST(Smoke, Get) {
  httptest::Server srv;
  srv.On("/a", httptest::Reply::Text("hello"));
  auto c = NewClient({.Version = "1.2.3"});
  ASSERT_TRUE(c.ok());
  auto req = NewRequest("GET", srv.URL() + "/a");
  ASSERT_TRUE(req.ok());
  auto resp = (*c)->Do(base::Context(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
  for (auto& [k, v] : resp->Header) std::cerr << k << ": " << v[0] << "\n";
  auto body = resp->ReadAll(100);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello");
  for (auto& r : srv.Requests()) {
    std::cerr << r.Method << " " << r.Target << "\n";
    for (auto& [k, v] : r.Headers) std::cerr << "  " << k << ": " << v << "\n";
  }
}

}  // namespace
}  // namespace tav::httpx
