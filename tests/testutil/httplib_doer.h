// A hostinfo::Doer that sends requests with cpp-httplib, as the program's
// HTTP client would; for tests against a stand-in server on loopback.
//
//   testutil::HttplibDoer doer;
//   auto info = serverversion::Fetch(ctx, doer, server.URL() + "/api");
#pragma once

#include <httplib.h>

#include <memory>

#include "base/format.h"
#include "base/url.h"
#include "hostinfo/doer.h"

namespace tav::testutil {

class HttplibDoer : public hostinfo::Doer {
 public:
  base::Result<hostinfo::Response> Do(const base::Context&, const hostinfo::Request& req) override {
    auto u = base::url::Parse(req.URL);
    if (!u.ok()) return u.error();
    httplib::Client cli(u->scheme + "://" + u->host);
    cli.set_connection_timeout(5);
    httplib::Request r;
    r.method = req.Method;
    r.path = u->RequestURI();
    for (const auto& [k, v] : req.Header) r.headers.emplace(k, v);
    r.body = req.Body;
    auto res = cli.send(r);
    if (!res) return base::Errorf("%s %s: %s", req.Method, req.URL, httplib::to_string(res.error()));
    hostinfo::Response out;
    out.Status = res->status;
    for (const auto& [k, v] : res->headers) out.Header.emplace_back(k, v);
    out.Body = std::make_unique<base::StringReader>(res->body);
    return out;
  }
};

}  // namespace tav::testutil
