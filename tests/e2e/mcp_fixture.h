// What the MCP end-to-end tests share: `tav mcp` on pipes against the test
// panel, the messages of a session, and the MCP SDK client as a real agent's
// client.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav::e2e {

using json = nlohmann::json;

inline const char* kInit =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

inline std::string call(const std::string& id, const std::string& tool, json args = json::object()) {
  return json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

// Every line of standard output decoded, by id (notifications under their
// method). Fails the test on a line that is not a JSON-RPC message.
inline std::map<std::string, json> byId(const std::string& out) {
  std::map<std::string, json> got;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every message ends with a line feed";
    if (nl == std::string::npos) break;
    json m = json::parse(out.substr(start, nl - start), nullptr, false);
    EXPECT_FALSE(m.is_discarded()) << out.substr(start, nl - start);
    EXPECT_EQ(m.value("jsonrpc", ""), "2.0");
    std::string key =
        m.contains("id") ? (m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump()) : m.value("method", "?");
    EXPECT_EQ(got.count(key), 0u) << "one answer per id: " << key;
    got[key] = m;
    start = nl + 1;
  }
  return got;
}

inline json structured(const json& answer) {
  EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
  return answer["result"]["structuredContent"];
}

inline json errorBody(const json& answer) {
  EXPECT_TRUE(answer["result"].value("isError", false)) << answer.dump();
  return json::parse(answer["result"]["content"][0]["text"].get<std::string>())["error"];
}

inline std::string sdkDir() {
  const char* peers = std::getenv("TAV_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/opt/tav-peers") + "/mcp-sdk";
}

// node on PATH; empty when there is none.
inline std::string nodePath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::size_t s = 0; s <= dirs.size();) {
    std::size_t colon = dirs.find(':', s);
    std::string dir = dirs.substr(s, colon == std::string::npos ? std::string::npos : colon - s);
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    if (colon == std::string::npos) break;
    s = colon + 1;
  }
  return {};
}

// A panel test that talks to `tav mcp`.
class McpPanelTest : public PanelTest {
 protected:
  // Runs `tav mcp` (with flags) on the initialize handshake followed by lines.
  testutil::RunResult Serve(const std::vector<std::string>& lines, std::vector<std::string> flags = {}) {
    std::string input = std::string(kInit) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
    for (const auto& l : lines) input += l + "\n";
    flags.insert(flags.begin(), "mcp");
    return Tav(flags, input);
  }

  // Why the SDK client cannot run here; empty when it can.
  static std::string SdkMissing() {
    if (nodePath().empty()) return "node is not installed; run scripts/install-deps.sh --test";
    if (!std::filesystem::exists(sdkDir() + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
      return "the MCP SDK is not installed; run scripts/install-deps.sh --test";
    }
    return {};
  }

  // Drives `tav mcp` (with flags) with the SDK client, asking for the given
  // protocol version, and gives its report: protocolVersion, server, tools
  // (names), calls (name, isError, validated against the output schema,
  // text of an error) and listChanged. calls is a list of {name, arguments};
  // steps, when given, are the script's later steps (see sdk_client.mjs).
  json RunSdk(const json& calls, std::vector<std::string> flags = {}, const std::string& version = "2025-11-25",
              const json& steps = nullptr) {
    const char* src_dir = std::getenv("TAV_SOURCE_DIR");
    EXPECT_NE(src_dir, nullptr) << "run the tests through ctest";
    if (!src_dir) return json::object();
    flags.insert(flags.begin(), "mcp");
    std::vector<std::string> argv = Argv(flags);
    json cfg = {{"command", argv[0]},
                {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                {"env", Env()},
                {"protocolVersion", version},
                {"calls", calls}};
    if (!steps.is_null()) cfg["steps"] = steps;
    auto r = testutil::Run({.argv = {nodePath(), std::string(src_dir) + "/tests/mcp/sdk_client.mjs", cfg.dump()},
                            .env = {{"NODE_PATH", sdkDir() + "/node_modules"}, {"HOME", home_.path()}},
                            .cwd = sdkDir()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    json report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report.is_discarded() ? json::object() : report;
  }
};

}  // namespace tav::e2e
