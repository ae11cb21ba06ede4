// What the MCP end-to-end tests share: `tav mcp` on pipes against the test
// panel, the messages of a session, and the MCP SDK client as a real agent's
// client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "platform/fdio.h"
#include "testutil/background.h"
#include "testutil/peer.h"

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

// tav mcp on pipes that the test keeps open, answered line by line: a
// request can wait for the answer to the one before it, as an agent that
// waits for results does. Every line read is kept in Transcript().
class McpProcess {
 public:
  McpProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env, bool close_stdout = false) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    testutil::BackgroundOptions opts{.argv = std::move(args), .env = env, .inherit_env = false, .stdin_fd = to[0]};
    if (close_stdout) {
      // Standard output closed; the test reads standard error instead.
      opts.stdout_fd = testutil::BackgroundOptions::kClosed;
      opts.stderr_fd = from[1];
    } else {
      opts.stdout_fd = from[1];
      opts.log = "/dev/null";  // standard error
    }
    std::string err = proc_.Start(opts);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    if (!err.empty()) throw std::runtime_error(err);
  }
  ~McpProcess() {
    if (in_ >= 0) close(in_);
    close(out_);
    proc_.Signal(SIGKILL);
    proc_.Wait();
  }
  void Send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next line of standard output; empty at its end, or (failing the
  // test) when none comes within a minute.
  std::string ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (buf_.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      platform::FdWait w{.fd = out_};
      auto ready = left > 0 ? platform::WaitFds(std::span(&w, 1), std::chrono::milliseconds(left)) : 0;
      if (!ready.ok() || *ready == 0) {
        ADD_FAILURE() << "tav mcp wrote no line within a minute";
        stuck_ = true;
        return {};
      }
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    transcript_ += line + "\n";
    return line;
  }
  // Sends one message and gives the answer with its id (an empty object
  // when the output ends first).
  json Ask(const std::string& line, const std::string& id) {
    Send(line);
    for (;;) {
      std::string got = ReadLine();
      if (got.empty()) return json::object();
      json m = json::parse(got, nullptr, false);
      if (m.is_object() && m.contains("id") && m["id"] == id) return m;
    }
  }
  // The next message; null at the end of output.
  json Next() {
    std::string line = ReadLine();
    return line.empty() ? json(nullptr) : json::parse(line);
  }
  // The next message with this id, or notification of this method; the
  // messages passed over are kept in seen.
  json Await(const std::string& key, std::vector<json>* seen = nullptr) {
    for (json m = Next(); !m.is_null(); m = Next()) {
      if ((m.contains("id") && m["id"] == key) || m.value("method", "") == key) return m;
      if (seen) seen->push_back(m);
    }
    return nullptr;
  }
  // Calls a tool and waits for its answer.
  json Call(const std::string& id, const std::string& tool, const json& args) { return Ask(call(id, tool, args), id); }
  // initialize, then the initialized notification.
  void Handshake() {
    Ask(kInit, "init");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  const std::string& Transcript() const { return transcript_; }
  void Signal(int sig) { proc_.Signal(sig); }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }
  // The exit code; -1 after a signal. A server that stopped writing is
  // killed first.
  int Wait() {
    if (stuck_) proc_.Signal(SIGKILL);
    return proc_.Wait(std::chrono::seconds(60)).code;
  }

 private:
  testutil::Background proc_;
  int in_ = -1, out_ = -1;
  std::string buf_, transcript_;
  bool stuck_ = false;
};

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

  // One call in its own session, on a fresh journal: the answer.
  json One(const std::string& tool, const json& args) {
    p_.ClearRequests();
    auto r = Serve({call("c", tool, args)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return byId(r.out)["c"];
  }

  // The requests and their bodies, "METHOD target body".
  std::vector<std::string> SentWithBodies() const {
    std::vector<std::string> out;
    for (const auto& r : Sent()) {
      std::string line = r.Method + " " + r.Target;
      if (!r.Body.empty()) line += " " + json::parse(r.Body).dump();
      out.push_back(line);
    }
    return out;
  }

  // The requests as "METHOD path", without their queries.
  static std::vector<std::string> PathLines(const std::vector<panel::Request>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.Method + " " + r.Path);
    return out;
  }

  // A call that a tool refuses as a usage error: the whole detail, or a
  // part of it after "~".
  struct Refusal {
    std::string tool;
    json args;
    std::string detail;
  };

  // Makes every refused call in one session and checks each answer; what
  // reached the panel is for the caller to check.
  void ExpectRefused(const std::vector<Refusal>& cases) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < cases.size(); ++i)
      lines.push_back(call(std::to_string(i), cases[i].tool, cases[i].args));
    auto r = Serve(lines);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = byId(r.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Refusal& c = cases[i];
      SCOPED_TRACE(c.tool + " " + c.args.dump());
      json body = errorBody(got[std::to_string(i)]);
      EXPECT_EQ(body["code"], "usageError");
      if (c.detail.rfind("~", 0) == 0) {
        EXPECT_THAT(body["detail"].get<std::string>(), ::testing::HasSubstr(c.detail.substr(1)));
      } else {
        EXPECT_EQ(body["detail"], c.detail);
      }
    }
  }

  // Why the SDK client cannot run here; empty when it can.
  static std::string SdkMissing() {
    if (nodePath().empty()) return "node is not installed; run scripts/install-deps.sh --test";
    if (!std::filesystem::exists(sdkDir() + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
      return "the MCP SDK is not installed; run scripts/install-deps.sh --test";
    }
    return {};
  }

  // One call of an SDK script.
  static json SdkCall(const std::string& name, json args) {
    return json{{"name", name}, {"arguments", std::move(args)}};
  }

  // Every tool the calls name was listed to the SDK client.
  static void ExpectListed(const json& report, const json& calls) {
    ASSERT_TRUE(report.contains("tools")) << report.dump();
    auto tools = report["tools"].get<std::vector<std::string>>();
    for (const json& c : calls) EXPECT_THAT(tools, ::testing::Contains(c["name"].get<std::string>()));
  }

  // Every call was answered without an error, its result validated against
  // the tool's output schema.
  static void ExpectEveryCallValidated(const json& report, const json& calls) {
    ASSERT_EQ(report["calls"].size(), calls.size()) << report.dump();
    for (const json& c : report["calls"]) {
      EXPECT_EQ(c["isError"], false) << c.dump();
      EXPECT_EQ(c["validated"], true) << c.dump();
    }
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
