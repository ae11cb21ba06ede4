// The one HTTP operation that the edition probe and the server version check
// need: send a request without credentials and get the answer. The
// program's HTTP client implements it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::hostinfo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;
  std::string URL;
  HeaderList Header;
  std::string Body;
};

struct Response {
  int Status = 0;
  HeaderList Header;
  // The answer body; never null. Destroying it closes the body, unread
  // bytes included.
  std::unique_ptr<base::Reader> Body;
};

class Doer {
 public:
  virtual ~Doer() = default;
  // Sends req; any status is an answer, only a failure to ask is an error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace tav::hostinfo
