// A small HTTP client for the panel's own tests: sends one request with the
// target exactly as given.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "panel/panel.h"

namespace tav::panel::testing {

struct Answer {
  int Status = 0;  // 0 when no answer came
  std::string Body;
  httplib::Headers Headers;

  nlohmann::json JSON() const { return nlohmann::json::parse(Body, nullptr, false); }
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
};

inline Answer Fetch(const Panel& panel, const std::string& method, const std::string& target,
                    const std::string& token = "", const std::string& body = "") {
  httplib::Client cli("127.0.0.1", panel.Port());
  cli.set_url_encode(false);
  cli.set_read_timeout(10, 0);
  httplib::Request req;
  req.method = method;
  req.path = target;
  if (!token.empty()) req.headers.emplace("Authorization", "Bearer " + token);
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace("Content-Type", "application/json");
  }
  Answer a;
  auto res = cli.send(req);
  if (!res) return a;
  a.Status = res->status;
  a.Body = res->body;
  a.Headers = res->headers;
  return a;
}

}  // namespace tav::panel::testing
