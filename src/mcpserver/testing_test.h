// Helpers of this package's tests: servers with stand-in write tools made
// from the catalogue, and message helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capability/capability.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver::testing {

// One stand-in write tool per write row of the catalogue, in catalogue
// order; calling one answers {"called": name}.
inline std::vector<writeTool> stubWrites() {
  std::vector<writeTool> out;
  for (const auto& row : capability::All()) {
    if (row.Tier == "R") continue;
    writeTool w;
    w.name = row.MCP.Tool;
    w.scope = row.Scope;
    w.destructive = row.Tier != "W";
    w.make = [name = w.name, destructive = w.destructive](const Deps&) {
      Tool t;
      t.name = name;
      t.title = name;
      t.description = "a stand-in";
      t.annotations = Annotations{false, destructive, false};
      t.args = {{"repo", "string", false, "the repository"}};
      t.handler = [name](const base::Context&, const json&) -> base::Result<json> { return json{{"called", name}}; };
      return t;
    };
    out.push_back(std::move(w));
  }
  return out;
}

// The tree of a JSON text the test expects to be valid.
inline json parse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "not JSON: " << text;
    return json();
  }
  return std::move(*parsed);
}

// The read tools this build makes; the write gate's counts are this plus
// the write tools it lists.
inline std::size_t readCount() { return readToolsInOrder(Deps{}).size(); }

inline std::string request(const json& id, const std::string& method, const json& params = nullptr) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}

inline const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";

// The decoded answers of one line.
inline std::vector<json> answers(Server& s, const std::string& line) {
  std::vector<json> out;
  for (const auto& a : s.HandleForTest(base::Context::Background(), line)) out.push_back(parse(a));
  return out;
}

inline std::size_t toolCount(Server& s) {
  auto a = answers(s, request(99, "tools/list"));
  for (const json& m : a) {
    if (m.contains("result")) return m["result"]["tools"].size();
  }
  return 0;
}

}  // namespace tav::mcpserver::testing
