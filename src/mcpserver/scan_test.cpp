// The pieces of the scan tools that need no panel, and the frame they rely
// on for a long wait: cancelling a call by its id and reporting progress.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mcpserver/testing_test.h"
#include "platform/fdio.h"

namespace tav::mcpserver {
namespace {

using testing::kInit;
using testing::request;

TEST(SortOf, AcceptsAKnownPropertyAndADirection) {
  const std::string refusal =
      "invalid argument sort: use property,asc or property,desc with a property of id, cveId, severity, packageName, "
      "packageVersion, fixedVersion, description, referenceUrl, fixStatus, cvssScore, cvssVector";
  struct Case {
    std::string sort;
    std::vector<std::string> want;  // empty with a refusal
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"severity,desc", {"severity,desc"}, false},
      {"cvssScore,asc", {"cvssScore,asc"}, false},
      {"cvssVector,desc", {"cvssVector,desc"}, false},
      // Without a direction it passes here; the paging refuses it.
      {"severity", {"severity"}, false},
      {"severity,", {"severity,"}, false},
      {"Severity,desc", {}, true},
      {"severity,DESC", {}, true},
      {"severity,up", {}, true},
      {"severity,desc,asc", {}, true},
      {"score,desc", {}, true},
      {",desc", {}, true},
  };
  for (const auto& tc : cases) {
    auto got = sortOf(tc.sort);
    if (tc.refused) {
      ASSERT_FALSE(got.ok()) << tc.sort;
      EXPECT_EQ(got.error().Message(), refusal);
      EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error()));
    } else {
      ASSERT_TRUE(got.ok()) << tc.sort << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want) << tc.sort;
    }
  }
}

TEST(IntArg, ClampsAndDefaults) {
  json args = {{"a", 5}, {"b", -3}, {"c", 18446744073709551615ull}, {"d", 1e300}, {"e", -1e300}, {"f", nullptr}};
  EXPECT_EQ(intArg(args, "a"), 5);
  EXPECT_EQ(intArg(args, "b"), -3);
  EXPECT_EQ(intArg(args, "c"), INT64_MAX);
  EXPECT_EQ(intArg(args, "d"), INT64_MAX);
  EXPECT_EQ(intArg(args, "e"), INT64_MIN);
  EXPECT_EQ(intArg(args, "f"), 0);
  EXPECT_EQ(intArg(args, "missing"), 0);
}

// A writer whose messages the test can wait for.
class Collector : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.push_back(testing::parse(data));
    cv_.notify_all();
    return {};
  }
  // Waits for a message that matches; false after 20 seconds.
  bool WaitFor(const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }
  std::vector<json> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

bool hasId(const json& m, const json& id) { return m.contains("id") && m["id"] == id; }

// A server with one tool that reports progress and then waits for the end
// of its call's context, served over a pipe the test writes.
class LongCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    Tool t;
    t.name = "wait_for_end";
    t.title = "wait";
    t.description = "waits until the call is cancelled";
    t.annotations = readOnly();
    t.outputSchema = json{{"type", "object"}};
    t.handler = [this](const base::Context& ctx, const json&) -> base::Result<json> {
      reportProgress(ctx, 1, 10, "started");
      reportProgress(ctx, 2, std::nullopt, "");
      ctx.Wait();
      std::lock_guard lock(mu_);
      ended_.insert(ctx.Err().Message());
      ++endedCount_;
      endedCv_.notify_all();
      return ctx.Err();
    };
    server_ = New("1", Mode::kReadOnly, deps_);
    server_->impl()->addTools({addTool(t, deps_)});
    reader_ = std::make_unique<platform::FdReader>(fds_[0], "pipe");
    serving_ = std::thread([this] { served_ = server_->Serve(base::Context::Background(), *reader_, out_); });
    Send(kInit);
  }
  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
    if (serving_.joinable()) serving_.join();
    close(fds_[0]);
  }
  void Send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void Call(const json& id, bool progress) {
    json params = {{"name", "wait_for_end"}, {"arguments", json::object()}};
    if (progress) params["_meta"] = {{"progressToken", "tok-" + id.dump()}};
    Send(request(id, "tools/call", params));
  }
  void Cancel(const json& id) {
    Send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump());
  }
  // Ends the input and waits for the server, which first gives the calls in
  // flight a grace to end.
  base::Error Finish() {
    close(fds_[1]);
    fds_[1] = -1;
    serving_.join();
    return served_;
  }
  int ended() {
    std::lock_guard lock(mu_);
    return endedCount_;
  }
  // Waits until n calls ended; false after 20 seconds.
  bool awaitEnded(int n) {
    std::unique_lock lock(mu_);
    return endedCv_.wait_for(lock, std::chrono::seconds(20), [&] { return endedCount_ >= n; });
  }

  int fds_[2] = {-1, -1};
  Deps deps_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<platform::FdReader> reader_;
  std::shared_ptr<Collector> out_ = std::make_shared<Collector>();
  std::thread serving_;
  base::Error served_;
  std::mutex mu_;
  std::condition_variable endedCv_;
  std::set<std::string> ended_;
  int endedCount_ = 0;
};

TEST_F(LongCalls, CancellingACallEndsItWithoutAnAnswer) {
  Call(7, true);
  Call("7", false);  // the same digits as text: another request
  ASSERT_TRUE(out_->WaitFor(
      [](const json& m) { return m.value("method", "") == "notifications/progress" && m["params"]["progress"] == 2; }));
  Cancel(99);              // no such call
  Cancel(json::object());  // not an id
  Cancel(7);
  Send(request(8, "ping"));
  ASSERT_TRUE(out_->WaitFor([](const json& m) { return hasId(m, 8); }));
  // Only the numeric 7 ends; the text "7" waits until it is cancelled (else
  // the end of input would cancel it after its grace).
  ASSERT_TRUE(awaitEnded(1));
  EXPECT_EQ(ended(), 1);
  Cancel("7");
  EXPECT_FALSE(Finish());
  EXPECT_EQ(ended(), 2);
  std::vector<json> progress;
  for (const json& m : out_->lines()) {
    EXPECT_FALSE(hasId(m, 7) || hasId(m, "7")) << "a cancelled call is not answered: " << m.dump();
    if (m.value("method", "") == "notifications/progress") progress.push_back(m["params"]);
  }
  // Progress only for the call that gave a token, with its token.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], json({{"progressToken", "tok-7"}, {"progress", 1}, {"total", 10}, {"message", "started"}}));
  EXPECT_EQ(progress[1], json({{"progressToken", "tok-7"}, {"progress", 2}}));
  EXPECT_EQ(ended_, std::set<std::string>{"context canceled"});
}

// With every worker busy and calls waiting in the queue, a cancellation is
// still read at once: it is what frees a worker. Two freed workers take the
// two waiting calls, a third frees the slot the ping behind them needs.
TEST_F(LongCalls, ACancellationIsReadWhileEveryWorkerIsBusy) {
  const int calls = 10;  // two more than the workers
  for (int i = 1; i <= calls; ++i) Call(i, false);
  Cancel(1);
  Cancel(2);
  Cancel(3);
  Send(request("p", "ping"));
  ASSERT_TRUE(out_->WaitFor([](const json& m) { return hasId(m, "p"); }));
  for (int i = 4; i <= calls; ++i) Cancel(i);
  EXPECT_FALSE(Finish());
  EXPECT_EQ(ended(), calls);
  for (const json& m : out_->lines()) {
    EXPECT_FALSE(m.contains("result") && m["id"].is_number() && m["id"] != 0) << "no call answers: " << m.dump();
  }
}

}  // namespace
}  // namespace tav::mcpserver
