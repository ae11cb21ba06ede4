/*
 * Covers the notice's switches and its daily cycle. NoticeOn and Eligible are driven by tables of
 * environment values, settings and terminal facts. NoticeRun then performs whole invocations, each
 * Start, WaitForCheck and Finish on a fresh Notice, against a FakeDoer serving latest.json and a
 * clock the test moves. The checks cover the line printed, how many times the channel was asked,
 * and the saved update-check.json.
 */
#include "update/notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testutil/tempdir.h"
#include "update/fakes_test.h"

namespace tav::update {
namespace {

TEST(NoticeOn, SettingAndEnvironment) {
  struct Case {
    std::optional<bool> setting;
    const char* env;  // null: unset
    bool want;
  } cases[] = {
      {std::nullopt, nullptr, true}, {true, nullptr, true}, {false, nullptr, false},
      {false, "0", false},           {true, "1", false},    {std::nullopt, " 0 ", true},
      {true, "FALSE", true},         {true, "", true},      {true, "yes", false},
      {std::nullopt, "TRUE", false}, {true, "  ", true},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const std::string& key) -> std::string {
      return key == "TAVRIN_NO_UPDATE_NOTICE" && c.env ? c.env : "";
    };
    EXPECT_EQ(NoticeOn(c.setting, getenv), c.want) << (c.env ? c.env : "(unset)");
  }
}

using ::testing::HasSubstr;

// Both streams are terminals and every other fact is false, so only the environment and the
// command path can turn the notice off.
const NoticeFacts kTerminal{.StdoutTTY = true, .StderrTTY = true};

TEST(Notice, EligibleFirstRuleGivesTheReason) {
  struct Case {
    std::string version;
    std::map<std::string, std::string> env;
    NoticeFacts facts;
    std::string path;
    std::string reason;  // empty: eligible
  };
  // Each row passes every rule before its reason, and several also break later rules, showing that
  // only the first is reported. CI=0 plus another marker is CI. GITHUB_ACTIONS=false is not CI, so
  // that row reaches the terminal rule through the missing stderr terminal.
  for (const auto& c : std::vector<Case>{
           {"1.2.3", {}, kTerminal, "tav repo list", ""},
           {"1.2.3", {}, kTerminal, "tav", ""},
           {"dev", {{"CI", "true"}}, kTerminal, "tav repo list", "not a release build"},
           {"1.2.3-rc.1", {}, kTerminal, "tav repo list", "a prerelease build"},
           {"1.2.3", {{"TAVRIN_NO_UPDATE_NOTICE", " Yes "}}, {}, "tav repo list", "TAVRIN_NO_UPDATE_NOTICE is set"},
           {"1.2.3",
            {{"CI", "1"}},
            {.StdoutTTY = true, .StderrTTY = true, .NoticeFalse = true},
            "tav repo list",
            "update_notice is false"},
           {"1.2.3", {{"CI", "0"}, {"JENKINS_URL", "http://ci"}}, kTerminal, "tav repo list", "running in CI"},
           {"1.2.3", {{"GITHUB_ACTIONS", "false"}}, {.StdoutTTY = true}, "tav repo list", "output is not a terminal"},
           {"1.2.3",
            {},
            {.StdoutTTY = true, .StderrTTY = true, .MachineOutput = true},
            "tav repo list",
            "machine readable output"},
           {"1.2.3", {}, {.StdoutTTY = true, .StderrTTY = true, .NoInput = true}, "tav repo list", "--no-input"},
           {"1.2.3", {}, kTerminal, "tav  version", "not for this command"},
           {"1.2.3", {}, kTerminal, "tav __complete repo", "not for this command"},
           {"1.2.3", {}, kTerminal, "tav mcp", "not for this command"},
       }) {
    // A plain object is enough here, because only Start needs shared_from_this.
    Notice n;
    n.Current = c.version;
    n.Getenv = [&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto [ok, reason] = n.Eligible(c.facts, c.path);
    EXPECT_EQ(ok, c.reason.empty()) << c.path << " " << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

// A notice over a scripted channel with a clock the test moves.
class NoticeRun : public ::testing::Test {
 protected:
  // Every Make shares Dir and doer_, just as separate invocations share the configuration
  // directory and the channel.
  std::shared_ptr<Notice> Make(std::string method_kind = "archive", std::string method_cmd = "") {
    auto n = std::make_shared<Notice>();
    n->Current = "1.2.3";
    n->Dir = dir_.Join("cfg");
    n->Source = [this]() { return NewSource("https://rel.example", doer_); };
    n->Method = [=] { return Method{method_kind, method_cmd}; };
    n->Getenv = [](const std::string&) { return std::string(); };
    n->Now = [this] { return now_; };
    return n;
  }
  void Latest(const std::string& version) {
    // schemaVersion 1 is set because FetchLatest refuses any other value.
    doer_->On("https://rel.example/latest.json", {200, R"({"schemaVersion":1,"version":")" + version + R"("})"});
  }
  // Runs one invocation: start, wait for the check to end, finish.
  std::string Invoke(std::shared_ptr<Notice> n, const std::shared_ptr<base::Writer>& debug = nullptr) {
    n->Start(kTerminal, "tav repo list", debug);
    // Waiting makes the run deterministic. Finish itself never waits, so without this the check
    // could land after the line was decided.
    n->WaitForCheck();
    base::StringWriter err;
    n->Finish(err);
    return err.str();
  }
  testutil::TempDir dir_;
  std::shared_ptr<testing::FakeDoer> doer_ = std::make_shared<testing::FakeDoer>();
  // A fixed starting time, so the stored timestamps can be compared exactly.
  base::Time now_ = base::Time::Date(2026, 12, 14, 12);
};

// The first run checks and prints. Twenty-three hours later, both checkedAt and notifiedAt are
// within the period, so there is no request and no line. One more hour makes exactly 24, which is
// enough for both rules (the check skips only below kPeriod, and the line needs at least kPeriod),
// so both happen again. This time a non-archive method names its own command.
TEST_F(NoticeRun, OneCheckAndOneLineADay) {
  Latest("1.3.0");
  std::string first = Invoke(Make());
  EXPECT_EQ(first,
            "A new version of tav is available: 1.2.3 -> 1.3.0; run 'tav update'. (Turn this notice off with "
            "TAVRIN_NO_UPDATE_NOTICE=1 or 'tav config set update_notice false'.)\n");
  EXPECT_EQ(doer_->Asked().size(), 1u);
  // Within the day: no read of the channel, no line.
  now_ = now_.Add(std::chrono::hours(23));
  EXPECT_EQ(Invoke(Make()), "");
  EXPECT_EQ(doer_->Asked().size(), 1u);
  // A day after the check and the line: both again.
  now_ = now_.Add(std::chrono::hours(1));
  EXPECT_THAT(Invoke(Make("homebrew", "brew upgrade tavrin-cli")), HasSubstr("; run 'brew upgrade tavrin-cli'."));
  EXPECT_EQ(doer_->Asked().size(), 2u);
  std::ifstream in(dir_.Join("cfg/update-check.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keys appear in the order Save writes them. Both times equal the moved clock, because the third
  // run's check and line updated them.
  EXPECT_EQ(text, R"({"checkedAt":"2026-12-15T12:00:00Z","latest":"1.3.0","notifiedAt":"2026-12-15T12:00:00Z"})");
}

// A latest version equal to Current prints nothing. The HTTP 500 leaves checkedAt from the first
// run, so after 2.0.0 is served, the next run, still past the period, checks again and prints.
TEST_F(NoticeRun, NothingNewerOrAFailedCheckStaysSilent) {
  Latest("1.2.3");
  EXPECT_EQ(Invoke(Make()), "");
  // A failed read leaves checkedAt alone, so the next run tries again.
  now_ = now_.Add(std::chrono::hours(25));
  doer_->On("https://rel.example/latest.json", {500, ""});
  auto debug = std::make_shared<base::StringWriter>();
  EXPECT_EQ(Invoke(Make(), debug), "");
  Latest("2.0.0");
  EXPECT_THAT(Invoke(Make()), HasSubstr("1.2.3 -> 2.0.0"));
}

TEST_F(NoticeRun, ADamagedStateFileIsADebugLineOnly) {
  // With a file where the directory should be, both reading and creating the directory fail. The
  // fetched version is never stored, so Finish finds nothing newer.
  std::ofstream(dir_.Join("cfg")) << "";  // a file where the directory should be
  Latest("1.3.0");
  auto debug = std::make_shared<base::StringWriter>();
  std::string line = Invoke(Make(), debug);
  EXPECT_EQ(line, "");
  EXPECT_THAT(debug->str(), HasSubstr("update notice: "));
}

// The check runs on a thread of its own: what it throws there counts as no
// answer, said in the debug output only, and the next run checks again.
TEST_F(NoticeRun, ACheckThatThrowsIsNoAnswer) {
  // The channel is routed, but the replaced Source throws before it is used. The next Make
  // restores a working Source, and because nothing stored checkedAt, it checks and prints.
  Latest("1.3.0");
  auto n = Make();
  n->Source = []() -> base::Result<Source> { throw std::runtime_error("the channel broke"); };
  auto debug = std::make_shared<base::StringWriter>();
  EXPECT_EQ(Invoke(n, debug), "");
  EXPECT_THAT(debug->str(), HasSubstr("update notice: internal error: the channel broke\n"));
  EXPECT_THAT(Invoke(Make()), HasSubstr("1.2.3 -> 1.3.0"));
}

TEST_F(NoticeRun, IneligibleSaysWhyOnlyInDebug) {
  auto n = Make();
  auto debug = std::make_shared<base::StringWriter>();
  // Empty facts mean neither stream is a terminal. Start stops before reading the file or the
  // channel and writes the reason to the debug writer before returning.
  n->Start({}, "tav repo list", debug);
  base::StringWriter err;
  n->Finish(err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(debug->str(), "update notice: off (output is not a terminal)\n");
  EXPECT_TRUE(doer_->Asked().empty());
}

}  // namespace
}  // namespace tav::update
