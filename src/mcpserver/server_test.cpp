/*
 * Drives the MCP server through HandleForTest, one input line at a time, and through Serve over
 * reader and writer objects. The tests cover the initialize answer and version negotiation, the
 * instructions for each mode, JSON-RPC framing and its error codes, the tools/list contents,
 * argument checks, redaction and exceptions in tool calls, and serving with split reads, failing
 * writes, cancellation and throwing threads. Most tests build a fresh server from a default Deps
 * and send kInit first, because requests other than ping are refused before initialize. The Calls
 * fixture swaps get_repo for a handler that counts its runs; the repo argument chooses what that
 * handler does.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "json/read.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/testing_test.h"
#include "platform/fdio.h"

namespace tav::mcpserver {
namespace {

using testing::answers;
using testing::kInit;
using testing::request;

// Read-only mode with version 1.2.3, which the initialize test then expects back in serverInfo.
std::shared_ptr<Server> readOnlyServer(Deps& deps) { return New("1.2.3", Mode::kReadOnly, deps); }

// kInit carries id 0, so the answer must echo 0. Tools must be the only capability offered. In
// read-only mode the instructions end with the read-only sentence and never mention destructive
// tools.
TEST(Initialize, NamesTheServerAndOffersOnlyTools) {
  Deps deps;
  auto s = readOnlyServer(deps);
  auto a = answers(*s, kInit);
  ASSERT_EQ(a.size(), 1u);
  const json& r = a[0]["result"];
  EXPECT_EQ(a[0]["id"], 0);
  EXPECT_EQ(r["protocolVersion"], "2025-11-25");
  EXPECT_EQ(r["serverInfo"], json({{"name", "tavrin"}, {"title", "Tavrin"}, {"version", "1.2.3"}}));
  EXPECT_EQ(r["capabilities"], json({{"tools", {{"listChanged", true}}}}));
  std::string text = r["instructions"].get<std::string>();
  EXPECT_TRUE(text.ends_with("This server only reads: it was started with tav mcp --read-only.")) << text;
  EXPECT_EQ(text.find("destructive"), std::string::npos);
}

// Each pair is the version asked and the version expected. A supported version is echoed back,
// while an unknown or empty one falls back to the first entry of the list, the newest the server
// offers.
TEST(Initialize, NegotiatesTheVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  // Each case gets its own server, so one case's initialize cannot affect the next.
  for (const auto& [asked, want] : cases) {
    Deps deps;
    auto s = readOnlyServer(deps);
    auto a = answers(*s, request(1, "initialize", {{"protocolVersion", asked}}));
    EXPECT_EQ(a.at(0)["result"]["protocolVersion"], want) << asked;
  }
}

// Both writing modes add the destructive paragraph and drop the read-only sentence. The last check
// compares two booleans, so it fails if gated mode lacks the list_changed text and also if
// all-writes mode has it.
TEST(Instructions, GatedAndAllWritesAddTheDestructiveParagraph) {
  for (Mode mode : {Mode::kGated, Mode::kAllWrites}) {
    Deps deps;
    auto s = New("1", mode, deps);
    auto a = answers(*s, kInit);
    std::string text = a[0]["result"]["instructions"].get<std::string>();
    EXPECT_NE(text.find("\n\nThe tools annotated destructive"), std::string::npos);
    EXPECT_EQ(text.find("--read-only."), std::string::npos);
    EXPECT_EQ(mode == Mode::kGated, text.find("notifications/tools/list_changed") != std::string::npos);
  }
}

// Framing and dispatch: every bad message gets exactly one answer of the
// right code (or none for notifications and responses), and the server
// keeps serving.
// A JSON array of n zeros.
std::string zeros(std::size_t n) {
  std::string out = "[";
  // zeros(3) gives [0,0,0] and zeros(0) gives []. Each zero is one more value in the message.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

// The table also probes the value limit. With 8 other values, kMaxMessageValues - 8 zeros reach
// the limit exactly and are answered, while one more zero is refused with -32600 but keeps id 4. A
// _meta member is counted, so 200000 zeros there are refused. A member the server never reads is
// not counted, so 300000 zeros there are answered.
TEST(Dispatch, AnswersEveryMessageOnce) {
  struct Case {
    // The raw text handed to HandleForTest, exactly as a client would send it.
    std::string line;
    int code;  // 0: a result; -1: no answer at all
    // The id the answer must carry; nullptr where the server could take no usable id from the
    // message.
    json id;
  };
  // Unparsable text (not JSON, a missing closing brace, a byte that is not UTF-8) gives -32700 and
  // a null id. Arrays, including a batch of one valid ping, and bare scalars give -32600 and a
  // null id. An object with a usable id but a missing or non-string method, or a missing or wrong
  // jsonrpc, gives -32600 with that id. Ids that are booleans, objects, fractions or null are
  // refused with a null id. String ids, negative ids and 18446744073709551615, the largest
  // unsigned 64-bit value, are echoed.
  const std::vector<Case> cases = {
      {"not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", -32700, nullptr},
      {"[]", -32600, nullptr},
      {request(1, "ping") == "" ? "" : "[" + request(1, "ping") + "]", -32600, nullptr},
      {"42", -32600, nullptr},
      {"\"text\"", -32600, nullptr},
      {"null", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":5})", -32600, 5},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", -32600, 5},
      {R"({"id":5,"method":"ping"})", -32600, 5},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", -32600, 5},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", 0, "abc"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", 0, -7},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", 0, 18446744073709551615ull},
      {R"({"jsonrpc":"2.0","id":3,"method":"nope/nothing"})", -32601, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":[1]})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":"x"})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":[]}})", -32602, 3},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", -1, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":7})", -1, nullptr},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", -1, nullptr},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"x"}})", -1, nullptr},
      // An id that would come back as U+FFFD matches no request of the client.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"a\udc00b","method":"tools/list"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"\ud83d\ude00\ufffd","method":"ping"})", 0, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      // The members the server reads may hold kMaxMessageValues values (8
      // here besides the zeros).
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami","arguments":{"a":)" +
           zeros(kMaxMessageValues - 8) + "}}}",
       0, 4},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami","arguments":{"a":)" +
           zeros(kMaxMessageValues - 7) + "}}}",
       -32600, 4},
      {R"({"jsonrpc":"2.0","id":"m","method":"ping","params":{"_meta":)" + zeros(200000) + "}}", -32600, "m"},
      // The members it does not read cost nothing.
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"many":)" + zeros(300000) + "}}", 0, "p"},
  };
  Deps deps;
  auto s = readOnlyServer(deps);
  // Every case shares this one initialized server, so the final tool count shows that no bad line
  // stopped it.
  ASSERT_EQ(answers(*s, kInit).size(), 1u);
  for (const auto& tc : cases) {
    auto a = answers(*s, tc.line);
    // Notifications (no id) and the client's own responses (result or error members) must get no
    // answer at all.
    if (tc.code == -1) {
      EXPECT_TRUE(a.empty()) << tc.line;
      continue;
    }
    ASSERT_EQ(a.size(), 1u) << tc.line;
    EXPECT_EQ(a[0]["jsonrpc"], "2.0");
    // Compared as JSON values, so both the null id and the unsigned 64-bit id must come back
    // exactly.
    EXPECT_EQ(a[0]["id"], tc.id) << tc.line;
    if (tc.code == 0) {
      EXPECT_TRUE(a[0].contains("result")) << tc.line << " -> " << a[0].dump();
    } else {
      EXPECT_EQ(a[0]["error"]["code"], tc.code) << tc.line << " -> " << a[0].dump();
    }
  }
  // toolCount sends its own tools/list with id 99. Matching readCount shows the server still
  // answers after every case.
  EXPECT_EQ(testing::toolCount(*s), testing::readCount()) << "still serving";
}

// The outer object, params and arguments add three levels. An array nested kMaxDepth - 3 deep
// inside them therefore reaches kMaxDepth exactly and is answered under id 1. Params nested
// kMaxDepth deep go one level past the limit and give -32700.
TEST(Dispatch, DeepMessagesAreAnsweredOrRefusedWithoutDeepRecursion) {
  Deps deps;
  auto s = readOnlyServer(deps);
  ASSERT_EQ(answers(*s, kInit).size(), 1u);
  // nested(2) gives [[]].
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto a = answers(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{"x":)" +
                           nested(::tav::json::kMaxDepth - 3) + "}}}");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["id"], 1);
  a = answers(*s, R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + nested(::tav::json::kMaxDepth) + "}");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["error"]["code"], -32700);
  EXPECT_EQ(testing::toolCount(*s), testing::readCount()) << "still serving";
}

// Before initialize, tools/list is refused with -32600 while ping is answered. After kInit the
// same method succeeds.
TEST(Dispatch, RequestsBeforeInitializeAreRefused) {
  Deps deps;
  auto s = readOnlyServer(deps);
  auto a = answers(*s, request(1, "tools/list"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["error"]["code"], -32600);
  EXPECT_TRUE(answers(*s, request(2, "ping"))[0].contains("result"));
  answers(*s, kInit);
  EXPECT_TRUE(answers(*s, request(3, "tools/list"))[0].contains("result"));
}

// Every read-only tool must have read-only, closed-world annotations with no destructive hint.
// Each needs a closed object input schema, an output schema and a description for every property.
// Names must be sorted, and their count must equal readCount.
TEST(ToolsList, SortedByNameWithSchemasAndAnnotations) {
  Deps deps;
  auto s = readOnlyServer(deps);
  answers(*s, kInit);
  json tools = answers(*s, request(1, "tools/list"))[0]["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), testing::readCount());
  for (const char* name : {"get_package", "get_repo", "list_package_tags", "list_packages", "list_repo_contents",
                           "list_repos", "whoami"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const json& t : tools) {
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    EXPECT_FALSE(t["annotations"].contains("destructiveHint"));
    EXPECT_EQ(t["annotations"]["openWorldHint"], false);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_TRUE(t.contains("outputSchema"));
    for (const auto& [name, prop] : t["inputSchema"]["properties"].members()) {
      EXPECT_FALSE(prop.value("description", "").empty()) << t["name"] << "." << name;
    }
  }
  // names was filled in the order of tools, so the position of get_repo in names is also its index
  // in tools.
  const json& get = tools[static_cast<std::size_t>(std::find(names.begin(), names.end(), "get_repo") - names.begin())];
  EXPECT_EQ(get["inputSchema"]["required"], json({"repo"}));
  EXPECT_EQ(get["inputSchema"]["properties"]["repo"]["description"], "the repository name, as list_repos returns it");
}

// The format argument names the formats in every tool that takes one, as a
// client reads it in tools/list.
TEST(ToolsList, FormatArgumentsNameTheFormats) {
  // Tools that can read the format from the repository share this text, which also states the cost
  // of omitting it.
  const std::string shared =
      "the repository format (maven, npm, pypi, docker, cargo, nuget, go, helm or ruby); omit it to read it from the "
      "repository, which costs one request";
  const std::map<std::string, std::string> want = {
      {"create_repo", "maven, npm, pypi, docker, cargo, nuget, go, helm or ruby"},
      {"delete_package", shared},
      {"delete_package_version", shared},
      {"get_client_setup", "the client: maven, npm, pypi, docker, cargo, nuget, go, helm or ruby"},
      {"get_package", shared},
      {"list_package_tags", shared},
      {"list_packages", shared},
      {"list_repos", "only repositories of this format (maven, npm, pypi, docker, cargo, nuget, go, helm or ruby)"},
  };
  // Catalog takes no mode and lists write tools such as create_repo and delete_package as well.
  auto tools = Catalog(base::Context::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  std::map<std::string, std::string> got;
  for (const ToolInfo& t : *tools) {
    for (const ArgInfo& a : t.Arguments) {
      // Only tools that have a format argument get an entry, so the map equality also proves that
      // no other tool has one.
      if (a.Name == "format") got[t.Name] = a.Description;
    }
  }
  EXPECT_EQ(got, want);
}

// Tool calls through the frame: validation, argument rules, handler errors
// and panics.
class Calls : public ::testing::Test {
 protected:
  // The redactor replaces every occurrence of the test's secret text. The search restarts from the
  // beginning after each replacement and still ends, because [REDACTED] does not contain that
  // text. 8 is its length.
  void SetUp() override {
    deps_.Redact = [](std::string_view t) {
      std::string out(t);
      for (std::size_t at; (at = out.find("hunter22")) != std::string::npos;) out.replace(at, 8, "[REDACTED]");
      return out;
    };
    // Taking the name get_repo routes get_repo calls to this handler. repo is a required string
    // and limit an optional integer; the refusal cases test both.
    Tool boom;
    boom.name = "get_repo";  // replaces the real one, for the test
    boom.title = "Boom";
    boom.description = "throws";
    boom.args = {{"repo", "string", true, ""}, {"limit", "integer", false, ""}};
    // The repo value picks the outcome. throw raises an exception, and fail returns a usage error
    // that contains the secret. deep returns the secret inside 9000 nested arrays. Any other value
    // returns the secret as a value and as a member name, next to a plain number. calls_ counts
    // every run, so refusal tests can show the handler never ran.
    boom.handler = [this](const base::Context&, const json& args) -> base::Result<json> {
      ++calls_;
      std::string repo = strArg(args, "repo");
      if (repo == "throw") throw std::runtime_error("boom");
      if (repo == "fail") return errs::Usagef("no such thing hunter22");
      if (repo == "deep")
        return json{{"deep", jsonTree(std::string(9000, '[') + R"("hunter22")" + std::string(9000, ']'))}};
      return json{{"repo", repo}, {"secret", "hunter22"}, {"hunter22", 1}, {"n", 5}};
    };
    // The tool is added after New and before kInit, so every test starts on an initialized server
    // that has the replaced get_repo.
    s_ = New("1", Mode::kReadOnly, deps_);
    s_->impl()->addTools({addTool(boom, deps_)});
    answers(*s_, kInit);
  }
  // Sends one tools/call of get_repo and returns the single answer whole, so a test can read
  // either result or error.
  json call(json args) {
    auto a = answers(*s_, request(1, "tools/call", {{"name", "get_repo"}, {"arguments", std::move(args)}}));
    EXPECT_EQ(a.size(), 1u);
    return a.at(0);
  }
  Deps deps_;
  std::shared_ptr<Server> s_;
  std::atomic<int> calls_{0};
};

// The text content must parse to the same JSON as structuredContent. Redaction reaches both string
// values and member names, while the number 5 stays as it is.
TEST_F(Calls, SuccessCarriesStructuredContentAndTheSameText) {
  json r = call({{"repo", "libs"}})["result"];
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"]["repo"], "libs");
  EXPECT_EQ(testing::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
  // Texts are redacted before encoding: member names and values, never numbers.
  EXPECT_EQ(r["structuredContent"]["secret"], "[REDACTED]");
  EXPECT_EQ(r["structuredContent"]["[REDACTED]"], 1);
  EXPECT_EQ(r["structuredContent"]["n"], 5);
}

// The search runs over the raw answer text. There the redacted string inside the content text
// appears with escaped quotes right after the 9000 brackets, and the secret must appear nowhere.
TEST_F(Calls, DeepResultsAreRedactedWithoutDeepRecursion) {
  auto a = s_->HandleForTest(base::Context::Background(),
                             request(1, "tools/call", {{"name", "get_repo"}, {"arguments", {{"repo", "deep"}}}}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].find("hunter22"), std::string::npos);
  EXPECT_NE(a[0].find(std::string(9000, '[') + R"(\"[REDACTED]\")"), std::string::npos);
}

// Every refusal is a tool result with isError set, not a protocol error. Missing or mistyped
// arguments, fractions and out-of-range numbers all count: 1e400 overflows, and -1e19 is below the
// smallest 64-bit integer. So do unknown arguments, a backslash, and a percent escape in repo.
// calls_ staying 0 proves the handler never ran.
TEST_F(Calls, RefusalsAreErrorResultsBeforeTheHandler) {
  struct Case {
    json args;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {json::object(), "\"repo\" is required"},
      {{{"repo", 5}}, "must be string"},
      {{{"repo", "a"}, {"limit", "x"}}, "must be integer"},
      {{{"repo", "a"}, {"limit", 2.5}}, "must be integer"},
      {{{"repo", "a"}, {"limit", json::number("1e400")}}, "must be integer"},
      {{{"repo", "a"}, {"limit", json::number("-1e19")}}, "must be integer"},
      {{{"repo", "a"}, {"extra", 1}}, "unknown argument \"extra\""},
      {{{"repo", "a/../b\\"}}, "invalid argument repo: it holds a backslash"},
      {{{"repo", "%2e%2e"}}, "percent escape"},
  };
  for (const auto& tc : cases) {
    json r = call(tc.args)["result"];
    EXPECT_EQ(r["isError"], true) << tc.args.dump();
    EXPECT_NE(r["content"][0]["text"].get<std::string>().find(tc.contains), std::string::npos)
        << r["content"][0]["text"];
  }
  EXPECT_EQ(calls_, 0);
}

// A usage error from the handler becomes an isError result. Its text is a JSON envelope with the
// code usageError and the redacted detail.
TEST_F(Calls, HandlerErrorsAreRedactedEnvelopes) {
  json r = call({{"repo", "fail"}})["result"];
  EXPECT_EQ(r["isError"], true);
  json body = testing::parse(r["content"][0]["text"].get<std::string>());
  EXPECT_EQ(body["error"]["code"], "usageError");
  EXPECT_EQ(body["error"]["detail"], "no such thing [REDACTED]");
}

// An exception in the handler becomes a JSON-RPC -32603 that names the tool, and the next call is
// still served.
TEST_F(Calls, APanicIsInternalErrorAndTheServerGoesOn) {
  json a = call({{"repo", "throw"}});
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_EQ(a["error"]["message"], "internal error in tool get_repo");
  EXPECT_EQ(call({{"repo", "ok"}})["result"]["structuredContent"]["repo"], "ok");
}

// Serving over streams.

class ChunkReader : public base::Reader {
 public:
  // Each Read returns at most chunk bytes, so lines are split across reads, and returns ErrEOF
  // once all data has been given.
  ChunkReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (at_ >= data_.size()) return base::ErrEOF;
    std::size_t k = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class CountingWriter : public base::Writer {
 public:
  // Records every write, the failing ones too, under the mutex. With fail_after_ = k the first k
  // writes succeed and every later one fails; -1 never fails.
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    if (fail_after_ >= 0 && static_cast<int>(writes_.size()) > fail_after_)
      return base::Errorf("write /dev/stdout: broken pipe");
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int fail_after_ = -1;

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(Serve, OneWritePerMessageInSplitReadsAndOverlongLines) {
  std::string input = std::string(kInit) + "\n\r\n" + request(1, "ping") + "\r\n" +
                      std::string(kMaxLineBytes + 10, 'x') + "\n" + request(2, "tools/list") + "\n" +
                      request(3, "ping");  // the last line has no line feed
  ChunkReader in(input, 7001);
  auto out = std::make_shared<CountingWriter>();
  Deps deps;
  auto s = New("1", Mode::kReadOnly, deps);
  base::Error err = s->Serve(base::Context::Background(), in, out);
  EXPECT_FALSE(err) << err.Message();
  auto writes = out->writes();
  // Five answers: initialize, ids 1 to 3, and the null-id refusal of the overlong line. The two
  // empty lines get none.
  ASSERT_EQ(writes.size(), 5u);
  std::map<std::string, json> byId;
  for (const auto& w : writes) {
    ASSERT_TRUE(w.ends_with("\n"));
    ASSERT_EQ(w.find('\n'), w.size() - 1) << "one message per write";
    json m = testing::parse(w);
    // Keyed by the JSON text of the id, so the overlong line's answer sits under "null".
    byId[m["id"].dump()] = m;
  }
  EXPECT_EQ(byId["null"]["error"]["code"], -32600);
  EXPECT_NE(byId["null"]["error"]["message"].get<std::string>().find("longer than 16777216"), std::string::npos);
  EXPECT_TRUE(byId["1"].contains("result"));
  EXPECT_EQ(byId["2"]["result"]["tools"].size(), testing::readCount());
  EXPECT_TRUE(byId["3"].contains("result"));
}

// fail_after_ = 1 lets the initialize answer through and fails the answer to ping 1. Serve must
// stop and return that writer error unchanged.
TEST(Serve, AFailedWriteEndsTheServerWithItsError) {
  std::string input = std::string(kInit) + "\n" + request(1, "ping") + "\n" + request(2, "ping") + "\n";
  ChunkReader in(input, 1 << 20);
  auto out = std::make_shared<CountingWriter>();
  out->fail_after_ = 1;
  Deps deps;
  auto s = New("1", Mode::kReadOnly, deps);
  base::Error err = s->Serve(base::Context::Background(), in, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write /dev/stdout: broken pipe");
}

TEST(Serve, CancellationEndsTheServer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end stays open for the life of the process: the detached reader
  // may still be blocked on it.
  static platform::FdReader* in = nullptr;
  in = new platform::FdReader(fds[0], "pipe");
  auto out = std::make_shared<CountingWriter>();
  Deps deps;
  auto s = New("1", Mode::kReadOnly, deps);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Nothing is ever written into the pipe, so only this cancel can end Serve, whether it runs
  // before or while Serve waits.
  std::thread t([cancel = cancel] { cancel(); });
  base::Error err = s->Serve(ctx, *in, out);
  t.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(ctx.Done());
}

// What throws on the reading thread ends the input with that error; what
// throws on a worker costs that request its answer only. Neither ends the
// process, and what can still be answered is.
TEST(Serve, WhatAThreadThrowsIsAnErrorOrAMissingAnswer) {
  // Gives its text, then throws.
  class ThrowingReader : public base::Reader {
   public:
    explicit ThrowingReader(std::string data) : data_(std::move(data)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      // After its data, Read throws instead of returning ErrEOF.
      if (at_ >= data_.size()) throw std::runtime_error("the pipe broke");
      std::size_t k = std::min(n, data_.size() - at_);
      std::memcpy(buf, data_.data() + at_, k);
      at_ += k;
      return k;
    }

   private:
    std::string data_;
    std::size_t at_ = 0;
  };
  // Keeps the ids answered; throws at the answer to one id.
  class ThrowingWriter : public base::Writer {
   public:
    explicit ThrowingWriter(int throw_at) : throw_at_(throw_at) {}
    base::Error Write(std::string_view data) override {
      json m = testing::parse(std::string(data));
      // The throw comes before the id is recorded, so a thrown answer is missing from ids(). A
      // null id never matches.
      if (m["id"].is_number() && m["id"].get<int>() == throw_at_) throw std::runtime_error("the writer broke");
      std::lock_guard lock(mu_);
      ids_.push_back(m["id"].dump());
      return {};
    }
    std::vector<std::string> ids() {
      std::lock_guard lock(mu_);
      std::vector<std::string> sorted = ids_;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }

   private:
    int throw_at_;
    std::mutex mu_;
    std::vector<std::string> ids_;
  };
  // Requests 1 and 3 are answered by the reading thread, 2 by a worker.
  const std::string lines = std::string(kInit) + "\n" + request(1, "ping") + "\n" + request(2, "tools/list") + "\n" +
                            request(3, "ping") + "\n";
  struct Case {
    const char* name;
    std::string input;
    bool input_throws;  // at its end, instead of ending
    int throw_at;       // the id whose answer throws; -1 none
    std::string want_err;
    std::vector<std::string> want_ids;
  };
  // If the input throws, Serve returns that error after answers 0 and 1 were written. If the
  // answer to 1 throws on the reading thread, Serve ends with that error and only 0 is recorded.
  // If worker answer 2 throws, that answer alone is lost: Serve ends without error and 0, 1 and 3
  // are recorded.
  const Case cases[] = {
      {"the input throws",
       std::string(kInit) + "\n" + request(1, "ping") + "\n",
       true,
       -1,
       "internal error: the pipe broke",
       {"0", "1"}},
      {"an answer of the reading thread throws", lines, false, 1, "internal error: the writer broke", {"0"}},
      {"an answer of a worker throws", lines, false, 2, "", {"0", "1", "3"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<base::Reader> in;
    if (c.input_throws) {
      in = std::make_unique<ThrowingReader>(c.input);
    } else {
      in = std::make_unique<ChunkReader>(c.input, 1 << 20);
    }
    auto out = std::make_shared<ThrowingWriter>(c.throw_at);
    Deps deps;
    auto s = New("1", Mode::kReadOnly, deps);
    base::Error err = s->Serve(base::Context::Background(), *in, out);
    EXPECT_EQ(err.Message(), c.want_err) << c.name;
    EXPECT_EQ(out->ids(), c.want_ids) << c.name;
  }
}

}  // namespace
}  // namespace tav::mcpserver
