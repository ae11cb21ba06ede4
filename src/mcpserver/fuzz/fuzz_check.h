// The property the protocol frame keeps on any input, shared by the
// libFuzzer target (fuzz_driver.cpp, built by run.sh with clang) and the
// replay of the kept corpus under ctest (fuzz_replay_test.cpp):
//   - every line of the input is handled without a crash or a panic that
//     escapes;
//   - every answer is one JSON-RPC 2.0 object on one line;
//   - a request gets at most one answer, and a request with a valid id
//     gets exactly one answer carrying that id.
#pragma once

#include <string>
#include <string_view>

#include "mcpserver/internal.h"

namespace tav::mcpserver::fuzz {

inline json orNull(base::Result<json> parsed) { return parsed.ok() ? std::move(*parsed) : json(); }

// An empty text, or what went wrong.
inline std::string Check(std::string_view data) {
  Deps deps;  // no backend: a tool call fails at once, without the network
  auto server = New("fuzz", Mode::kReadOnly, deps);
  auto ctx = base::Context::Background();
  (void)server->HandleForTest(
      ctx, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    if (line.empty()) continue;
    auto answers = server->HandleForTest(ctx, line);
    if (answers.size() > 1) return "more than one answer to one line";
    json request = orNull(json::Parse(line));
    // An id with a lone surrogate escape is refused: the request has no
    // valid id.
    ::tav::json::ParseOptions exactId;
    exactId.pick = [](const ::tav::json::Path& p) {
      return p.size() == 1 && p[0] == "id" ? ::tav::json::Pick::kExact : ::tav::json::Pick::kAll;
    };
    if (auto exact = json::Parse(line, exactId);
        !exact.ok() && base::Is(exact.error(), ::tav::json::ErrLoneSurrogate)) {
      request["id"] = nullptr;
    }
    bool hasValidId =
        request.is_object() && request.contains("method") && request.contains("id") &&
        (request["id"].is_string() || request["id"].is_number_integer() || request["id"].is_number_unsigned()) &&
        request.value("jsonrpc", json()) == "2.0" && request["method"].is_string();
    for (const std::string& a : answers) {
      if (a.find('\n') != std::string::npos) return "an answer spans lines";
      json m = orNull(json::Parse(a));
      if (!m.is_object()) return "an answer is not a JSON object: " + a;
      if (m.value("jsonrpc", json()) != "2.0") return "an answer without jsonrpc 2.0: " + a;
      if (!m.contains("method") && !m.contains("result") && !m.contains("error")) return "an empty answer: " + a;
      if (hasValidId && m.contains("id") && m["id"] != request["id"]) return "the answer carries another id: " + a;
    }
    bool notification = request.is_object() && request.contains("method") && !request.contains("id");
    if (hasValidId && answers.empty() && !notification) return "a request got no answer";
  }
  return {};
}

}  // namespace tav::mcpserver::fuzz
