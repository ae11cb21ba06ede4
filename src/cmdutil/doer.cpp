/*
 * Flattens an HTTP response for hostinfo: one name/value pair per header value, and the body moved
 * out of resp.
 */
#include "cmdutil/doer.h"

#include <utility>

namespace tav::cmdutil {

hostinfo::Response HostinfoResponse(httpx::Response& resp) {
  hostinfo::Response out;
  out.Status = resp.StatusCode;
  for (const auto& [name, values] : resp.Header) {
    for (const auto& v : values) out.Header.emplace_back(name, v);
  }
  out.Body = std::move(resp.Body);
  return out;
}

}  // namespace tav::cmdutil
