// The request steps the shared panel operations are written with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/panelcore.h"
#include "json/read.h"

namespace tav::api::core {

using JSONBody = std::optional<Body>;

// One request whose answer is decoded as T; an answer that does not decode
// is reported as the edition reports it.
template <class T>
base::Result<T> Exchange(const base::Context& ctx, const PanelEdition& edition, const std::string& method,
                         const base::Result<std::string>& path, const JSONBody& body = std::nullopt) {
  if (!path.ok()) return path.error();
  auto answer = edition.Call(ctx, method, *path, {}, body, true);
  if (!answer.ok()) return answer.error();
  T out;
  if (base::Error err = json::Unmarshal(answer->Body, out)) return edition.AnswerDecodeFailure(method, *path, err);
  return out;
}

// One request whose answer is not read.
base::Error Send(const base::Context& ctx, const PanelEdition& edition, const std::string& method,
                 const base::Result<std::string>& path, const JSONBody& body = std::nullopt);

// {"enabled": enabled}
Body Enabled(bool enabled);

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

}  // namespace tav::api::core
