// The shared fixture of the end-to-end tests that run the built tav against
// the test panel server, parameterised on the edition:
//
//   class Token : public e2e::PanelTest {};
//   TEST_P(Token, ListsTheTokens) {
//     Start();                                   // or p_.Start(...) for other options
//     p_.AddAccount({.Username = "alice"});
//     token_ = p_.IssueToken("alice");
//     auto r = Tav({"token", "list", "--output", "json"});
//     EXPECT_EQ(r.exit_code, 0) << r.err;
//     EXPECT_THAT(Lines(Sent()), ::testing::ElementsAre("GET /api/profile/access-tokens?page=0"));
//   }
//   INSTANTIATE_TEST_SUITE_P(Editions, Token, e2e::kEditions, e2e::EditionName);
//
// Every run gets its own HOME and configuration directory, the profile's
// URLs on the command line, TAVRIN_TOKEN set to token_ (unless empty) and
// no update notice. A test of a package format points the registry URL at
// the server that stands in for the repository host:
//
//   void SetUp() override { StartWithRepo("crates", "CARGO"); registry_ = srv_.URL(); }
//   auto r = Tav({"push", "cargo", crate, "--repo", "crates"});     // to srv_
//   auto other = TavAt(bad.URL(), {"download", "cargo", ...});      // one run elsewhere
//
// Tests that need no panel (help, usage errors, `tav config` on files) use
// HomeTest: the built tav with its own HOME and configuration directory
// (home_/cfg) and nothing else in its environment:
//
//   class Frame : public e2e::HomeTest {};
//   TEST_F(Frame, HelpExitsZero) { EXPECT_EQ(Tav({"--help"}).exit_code, 0); }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "testutil/process.h"
#include "testutil/pty.h"
#include "testutil/tempdir.h"

namespace tav::e2e {

inline const auto kEditions = ::testing::Values(panel::Edition::kOS, panel::Edition::kCloud);

inline std::string EditionName(const ::testing::TestParamInfo<panel::Edition>& info) {
  return std::string(panel::EditionName(info.param));
}

class HomeTest : public ::testing::Test {
 protected:
  // HOME and the configuration directory, with extra laid over them.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {{"HOME", home_.path()}, {"TAVRIN_CONFIG_DIR", home_.Join("cfg")}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // tav followed by args; input goes to its standard input.
  testutil::RunResult Tav(std::vector<std::string> args, std::string input = {}) const {
    return TavWith(std::move(args), {}, std::move(input));
  }

  // The same with more environment variables.
  testutil::RunResult TavWith(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                              std::string input = {}) const {
    args.insert(args.begin(), testutil::TavPath());
    return testutil::Run({.argv = std::move(args), .env = Env(env), .stdin_data = std::move(input)});
  }

  // On a terminal of 200 columns.
  testutil::PtyRunResult TavPty(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                                std::vector<testutil::PtyStep> steps = {}) const {
    args.insert(args.begin(), testutil::TavPath());
    return testutil::RunInPty({.argv = std::move(args), .env = Env(env), .cols = 200, .steps = std::move(steps)});
  }

  // A file of the configuration directory.
  std::string File(const std::string& name) const { return home_.Read("cfg/" + name); }
  void Write(const std::string& name, const std::string& text) const { home_.Write("cfg/" + name, text); }

  testutil::TempDir home_;
};

class PanelTest : public ::testing::TestWithParam<panel::Edition> {
 protected:
  // Starts the panel of the test's edition.
  void Start() { p_.Start(GetParam()); }

  // Starts the panel with the account alice, one repository of hers and a
  // token of hers that every run sends.
  void StartWithRepo(const std::string& name, const std::string& type) {
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = name, .Type = type});
    token_ = p_.IssueToken("alice");
  }

  bool Cloud() const { return GetParam() == panel::Edition::kCloud; }

  // tav with the profile's host, edition and URLs, then args.
  std::vector<std::string> Argv(std::vector<std::string> args, bool host = true) const {
    std::vector<std::string> argv = {testutil::TavPath()};
    if (host) {
      argv.insert(argv.end(), {"--hostname", p_.HostPort()});
      if (!edition_by_env_) argv.insert(argv.end(), {"--type", std::string(panel::EditionName(GetParam()))});
      argv.insert(argv.end(),
                  {"--api-url", p_.BaseURL(), "--registry-url", registry_.empty() ? p_.BaseURL() : registry_});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The environment of every run; extra_env_ is laid over it.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"HOME", home_.path()}, {"TAVRIN_CONFIG_DIR", home_.Join("cfg")}, {"TAVRIN_NO_UPDATE_NOTICE", "1"}};
    if (!token_.empty()) env["TAVRIN_TOKEN"] = token_;
    if (edition_by_env_) env["TAVRIN_TYPE"] = std::string(panel::EditionName(GetParam()));
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  testutil::RunResult Tav(std::vector<std::string> args, std::string input = {}) {
    return testutil::Run({.argv = Argv(std::move(args)), .env = Env(), .stdin_data = std::move(input)});
  }

  // One run with another repository host than registry_: the registry URL
  // given last wins.
  testutil::RunResult TavAt(const std::string& registry, std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), {"--registry-url", registry});
    return Tav(std::move(args), std::move(input));
  }

  testutil::PtyRunResult TavPty(std::vector<std::string> args, std::vector<testutil::PtyStep> steps = {}) {
    return testutil::RunInPty({.argv = Argv(std::move(args)), .env = Env(), .cols = 200, .steps = std::move(steps)});
  }

  // tav without the profile's flags (the host comes from elsewhere).
  testutil::RunResult TavBare(std::vector<std::string> args, std::string input = {}) {
    return testutil::Run({.argv = Argv(std::move(args), false), .env = Env(), .stdin_data = std::move(input)});
  }

  // The requests of the command itself: without the version check of Tavrin
  // OS and the token's owner lookup of Tavrin Cloud, which building the
  // backend sends.
  std::vector<panel::Request> Sent() const {
    std::vector<panel::Request> out;
    for (auto& r : p_.Requests()) {
      if (r.Path == "/api/info" || r.Path == "/api/profile/access-tokens/current") continue;
      out.push_back(r);
    }
    return out;
  }

  // "METHOD target" of each request.
  static std::vector<std::string> Lines(const std::vector<panel::Request>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  // The route prefix of alice's repositories: /api/repos/alice on Cloud.
  std::string Own(const std::string& name) const { return Cloud() ? "/api/repos/alice/" + name : "/api/repos/" + name; }

  panel::Panel p_;
  testutil::TempDir home_;
  std::string token_;
  std::map<std::string, std::string> extra_env_;
  // The repository host of every run; empty: the panel.
  std::string registry_;
  // The edition in TAVRIN_TYPE instead of --type, for a command that has a
  // --type option of its own.
  bool edition_by_env_ = false;
};

}  // namespace tav::e2e
