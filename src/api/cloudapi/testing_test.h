// Helpers for the tests of the API clients (Tavrin Cloud and Tavrin OS)
// against the recording server on 127.0.0.1.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/url.h"
#include "httptest/server.h"
#include "httpx/client.h"

namespace tav::cloudapi::testing {

// A JSON answer.
inline httptest::Reply JSON(std::string body, int status = 200) {
  return httptest::Reply::Text(std::move(body), status).With("Content-Type", "application/json");
}

// An HTTP client that goes to the server directly (no proxy) and does not retry.
inline std::shared_ptr<httpx::Client> HTTPClient() {
  httpx::ClientOptions o;
  o.Version = "1.0.0";
  o.Proxy = [](const httpx::Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); };
  o.Retry.MaxRetries = -1;
  auto c = httpx::NewClient(std::move(o));
  EXPECT_TRUE(c.ok());
  return *c;
}

// A transport that answers every request with one fixed status and no body:
// a final 1xx answer cannot come through a real HTTP stack, but a client
// must not take one for success either.
class FixedStatus : public httpx::Transport {
 public:
  explicit FixedStatus(int status) : status_(status) {}
  base::Result<httpx::Response> Do(const base::Context&, httpx::Request req) override {
    class Empty : public httpx::ResponseBody {
     public:
      base::Result<std::size_t> Read(char*, std::size_t) override { return base::ErrEOF; }
      void Close() override {}
    };
    httpx::Response resp;
    resp.StatusCode = status_;
    resp.Body = std::make_unique<Empty>();
    resp.Request = std::move(req);
    return resp;
  }
  base::Error Error(httpx::Response&) override { return {}; }

 private:
  int status_;
};

}  // namespace tav::cloudapi::testing
