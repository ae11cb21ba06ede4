// Template parts of the Tavrin OS client shared by its source files.
#pragma once

#include <string_view>
#include <utility>

#include "api/osapi/client.h"
#include "api/paging/paging.h"
#include "base/format.h"
#include "json/read.h"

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

namespace detail {
// Whether text holds "msgid" in any ASCII case; wide lets it use AVX2 where
// the processor has it (the default), false keeps to the portable search.
bool MentionsMsgID(std::string_view text, bool wide = true);
}  // namespace detail

template <class T>
base::Error Client::GetJSON(const base::Context& ctx, const std::string& path, const base::url::Values& query,
                            T& out) const {
  auto answer = CallHeader(ctx, "GET", path, query);
  if (!answer.ok()) return answer.error();
  if (base::Error err = json::Unmarshal(answer->Body, out)) {
    return base::Errorf("GET %s: decoding the answer: %w", path, err);
  }
  return {};
}

}  // namespace tav::osapi
