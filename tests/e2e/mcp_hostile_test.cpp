// tav mcp against a client and a panel that push it: more calls than it has
// workers while the panel never answers, the end of input with calls stuck,
// oversized objects in messages and in package rows, and ids it cannot
// answer.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;

class McpHostile : public McpPanelTest {
 protected:
  void Seed() {
    Start();
    p_.AddAccount({.Username = "alice"});
    token_ = p_.IssueToken("alice", {"repo:read"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
  }

  // tav mcp --read-only, past its handshake.
  std::unique_ptr<McpProcess> Spawn() {
    auto s = std::make_unique<McpProcess>(Argv({"mcp", "--read-only"}), Env());
    s->Send(kInit);
    EXPECT_TRUE(s->Await("init").contains("result"));
    s->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return s;
  }

  // Waits until the panel holds n answers; false (and the panel stopped)
  // after a minute.
  bool AwaitHeld(std::size_t n) {
    if (p_.WaitHeld(n, std::chrono::seconds(60))) return true;
    p_.Stop();
    return false;
  }

  static std::string Cancel(const std::string& id) {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump();
  }

  // The messages up to the end of standard output.
  static std::vector<json> Rest(McpProcess& c) {
    std::vector<json> out;
    for (json m = c.Next(); !m.is_null(); m = c.Next()) out.push_back(m);
    return out;
  }
};

// Every worker waits for a panel that does not answer and the queue is full:
// requests beyond the queue are refused at once, a ping is answered, and the
// cancellations get through and free the workers for the waiting calls.
TEST_P(McpHostile, ABusyServerKeepsReading) {
  Seed();
  p_.Inject(panel::Fault::Hold().On("GET", "/api/repos/{repo}").Times(8));
  auto c = Spawn();
  // 8 running, then 256 waiting and 5 beyond.
  for (int i = 1; i <= 8; ++i) c->Send(call("c" + std::to_string(i), "get_repo", {{"repo", "libs"}}));
  ASSERT_TRUE(AwaitHeld(8));
  for (int i = 9; i <= 269; ++i) c->Send(call("c" + std::to_string(i), "get_repo", {{"repo", "libs"}}));
  c->Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  std::vector<json> refused;
  json pong = c->Await("p", &refused);
  ASSERT_TRUE(pong.contains("result")) << c->Transcript();
  ASSERT_EQ(refused.size(), 5u) << c->Transcript();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i]["id"], "c" + std::to_string(265 + i));
    EXPECT_EQ(refused[i]["error"]["code"], -32000);
    EXPECT_THAT(refused[i]["error"]["message"].get<std::string>(),
                HasSubstr("Server busy: 256 requests already wait for one of the 8 running"));
  }

  // The held calls are cancelled, then their answers released: they send
  // nothing, and the 256 that waited run and answer.
  for (int i = 1; i <= 8; ++i) c->Send(Cancel("c" + std::to_string(i)));
  c->Send(R"({"jsonrpc":"2.0","id":"p2","method":"ping"})");
  std::vector<json> beforePong;
  ASSERT_TRUE(c->Await("p2", &beforePong).contains("result"));
  p_.Release();
  std::set<std::string> answered;
  for (json m : beforePong) answered.insert(m.value("id", ""));
  while (answered.size() < 256) {
    json m = c->Next();
    ASSERT_FALSE(m.is_null()) << c->Transcript();
    EXPECT_EQ(structured(m)["name"], "libs");
    answered.insert(m.value("id", ""));
  }
  c->CloseInput();
  for (const json& m : Rest(*c)) answered.insert(m.value("id", "?"));
  EXPECT_EQ(c->Wait(), 0);
  std::set<std::string> want;
  for (int i = 9; i <= 264; ++i) want.insert("c" + std::to_string(i));
  EXPECT_EQ(answered, want) << "the cancelled calls send nothing";
}

// Closing standard input while calls wait for a panel that never answers
// ends the server after a short grace: the calls are cancelled, those still
// queued dropped, nothing more is answered, and the exit code is 0.
TEST_P(McpHostile, TheEndOfInputEndsCallsThatNeverFinish) {
  Seed();
  p_.Inject(panel::Fault::Hold().On("GET", "/api/repos/{repo}"));
  auto c = Spawn();
  for (int i = 1; i <= 13; ++i) c->Send(call("c" + std::to_string(i), "get_repo", {{"repo", "libs"}}));
  ASSERT_TRUE(AwaitHeld(8));
  c->CloseInput();
  EXPECT_THAT(Rest(*c), ::testing::IsEmpty()) << c->Transcript();
  EXPECT_EQ(c->Wait(), 0);
}

// A message's size is in what the server reads of it: members it does not
// read cost nothing and hold nothing up, and the ones it reads have a
// budget of values. An id it could only answer as U+FFFD is refused.
TEST_P(McpHostile, LargeAndBrokenMessages) {
  Seed();
  auto c = Spawn();
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  c->Send(R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"_extra":)" + many + "}}");
  EXPECT_TRUE(c->Await("big").contains("result")) << c->Transcript();

  std::string zeros = "[0";
  for (int i = 1; i < 200000; ++i) zeros += ",0";
  zeros += "]";
  c->Send(R"({"jsonrpc":"2.0","id":"args","method":"tools/call","params":{"name":"get_repo","arguments":{"repo":)" +
          zeros + "}}}");
  json args = c->Await("args");
  EXPECT_EQ(args["error"]["code"], -32600);
  EXPECT_EQ(args["error"]["message"], "Invalid Request: the message holds more than 100000 values");

  c->Send(R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})");
  c->Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  std::vector<json> before;
  EXPECT_TRUE(c->Await("after", &before).contains("result"));
  ASSERT_EQ(before.size(), 1u) << c->Transcript();
  EXPECT_EQ(before[0]["id"], nullptr);
  EXPECT_EQ(before[0]["error"]["code"], -32600);
  EXPECT_EQ(before[0]["error"]["message"], "Invalid Request: the id holds a lone surrogate escape");
  c->CloseInput();
  EXPECT_EQ(c->Wait(), 0);
}

// Package metadata is written by third parties: a row whose object holds
// 100,000 members is built in linear time and answered whole.
TEST_P(McpHostile, APackageRowWithAHugeObject) {
  Seed();
  p_.AddRoute({panel::Editions::kBoth, "GET", "/api/npm/packages/{repo}/{name}/versions/{version}",
               panel::Access::kSigned, "", [](panel::Exchange& x) {
                 std::string body = R"({"name":"huge","version":"1.0.0","meta":{)";
                 for (int i = 0; i < 100000; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
                 body.back() = '}';
                 x.Text(200, body + "}", "application/json");
               }});
  auto c = Spawn();
  c->Send(call("g", "get_package", {{"repo", "libs"}, {"format", "npm"}, {"coordinates", "huge@1.0.0"}}));
  json got = c->Await("g");
  json row = structured(got);
  EXPECT_EQ(row["name"], "huge");
  ASSERT_EQ(row["meta"].size(), 100000u);
  EXPECT_EQ(row["meta"]["k99999"], 99999);
  c->CloseInput();
  EXPECT_EQ(c->Wait(), 0);
}

// The server's behaviour does not depend on the edition: one is enough.
INSTANTIATE_TEST_SUITE_P(OS, McpHostile, ::testing::Values(panel::Edition::kOS), EditionName);

}  // namespace
}  // namespace tav::e2e
