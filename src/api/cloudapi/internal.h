// Template parts of the Tavrin Cloud client shared by its source files.
#pragma once

#include <string_view>
#include <utility>

#include "api/cloudapi/client.h"
#include "api/paging/paging.h"
#include "base/format.h"
#include "json/read.h"

namespace tav::cloudapi {

// "the server's answer is not the expected JSON (is this a Tavrin Cloud host?): %w"
base::Error NotExpectedJSON(const base::Error& err);

// Decodes one answer leniently into out.
template <class T>
base::Error DecodeAnswer(std::string_view body, T& out) {
  if (base::Error err = json::Unmarshal(body, out)) return NotExpectedJSON(err);
  return {};
}

template <class T>
base::Error Client::CallJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                             const JSONBody& body, T& out) const {
  auto got = CallRaw(ctx, method, path, {}, body);
  if (!got.ok()) return got.error();
  return DecodeAnswer(*got, out);
}

template <class Row>
base::Seq<Row> Client::List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                            const paging::Params& params) const {
  return api::ListPages<Row>(ctx, Edition(), std::move(path), std::move(fixed), params);
}

}  // namespace tav::cloudapi
