// Template parts of the Tavrin OS client shared by its source files.
#pragma once

#include <string_view>
#include <utility>

#include "api/osapi/client.h"
#include "api/paging/jsonread.h"
#include "api/paging/paging.h"
#include "base/format.h"

namespace tav::osapi {

// The answer envelope of the server. It is one only when msgId is a
// non-empty text.
struct Envelope {
  std::string MsgID;
  std::string Type;
  std::string Text;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> Data;  // the raw payload

  // errorCode is present and not empty, or type is exactly "ERROR".
  bool Failed() const { return (ErrorCode && !ErrorCode->empty()) || Type == "ERROR"; }
};

// The envelope of an answer, or nothing when the answer is not one.
std::optional<Envelope> ReadEnvelope(std::string_view body);

template <class T>
base::Error Client::GetJSON(const base::Context& ctx, const std::string& path, const base::url::Values& query,
                            T& out) const {
  auto answer = CallHeader(ctx, "GET", path, query);
  if (!answer.ok()) return answer.error();
  if (base::Error err = paging::Unmarshal(answer->Body, out)) {
    return base::Errorf("GET %s: decoding the answer: %w", path, err);
  }
  return {};
}

template <class T>
base::Error Client::SendJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                             const JSONBody& body, T* out) const {
  auto answer = CallHeader(ctx, method, path, {}, body);
  if (!answer.ok()) return answer.error();
  if (out == nullptr) return {};
  if (base::Error err = paging::Unmarshal(answer->Body, *out)) {
    return base::Errorf("%s %s: decoding the answer: %w", method, path, err);
  }
  return {};
}

template <class Wire, class Row>
base::Seq<Row> Client::List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                            const paging::Params& params, std::function<Row(const Wire&)> convert) const {
  if (!path.ok()) return base::SeqError<Row>(path.error());
  paging::Fetch<Row> fetch =
      [self = shared_from_this(), route = *path, fixed = std::move(fixed), convert = std::move(convert)](
          const base::Context& c, const paging::Request& req) -> base::Result<paging::Page<Row>> {
    base::url::Values query = fixed;
    const base::url::Values paging_members = req.Values();
    for (const auto& [name, values] : paging_members.map()) {
      query.Del(name);
      for (const auto& v : values) query.Add(name, v);
    }
    auto answer = self->CallHeader(c, "GET", route, query);
    if (!answer.ok()) return answer.error();
    auto page = paging::Decode<Wire>(answer->Body);
    if (!page.ok()) return base::Errorf("GET %s: %w", route, page.error());
    paging::Page<Row> out;
    out.Meta = page->Meta;
    out.Bytes = page->Bytes;
    out.Rows.reserve(page->Rows.size());
    for (const Wire& row : page->Rows) out.Rows.push_back(convert(row));
    return out;
  };
  return paging::Iterate<Row>(ctx, params, std::move(fetch));
}

template <class Row>
base::Seq<Row> Client::List(const base::Context& ctx, base::Result<std::string> path, base::url::Values fixed,
                            const paging::Params& params) const {
  return List<Row, Row>(ctx, std::move(path), std::move(fixed), params, [](const Row& row) { return row; });
}

}  // namespace tav::osapi
