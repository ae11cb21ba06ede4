// The command frame seen from outside: help, usage errors, exit codes and
// the error forms of the built tav.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

using testutil::RunResult;

// Each test runs the built tav through the fixture's Tav helper and checks the exit code together
// with both output streams that RunResult captures.
class Frame : public e2e::HomeTest {};

TEST_F(Frame, HelpExitsZero) {
  // Running with no arguments, with either help flag or with an empty --output value all count as
  // asking for help. Each must exit 0, print the usage text and the minimum OS line to stdout, and
  // leave stderr empty.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"--output="}}) {
    RunResult r = Tav(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("tav needs Tavrin OS 26.11.0 or newer."), std::string::npos)
        << testing::PrintToString(args) << r.out;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

// An unknown command is a usage error: exit code 2, an empty stdout, and one stderr line that
// names the command and points at --help.
TEST_F(Frame, UnknownCommandIsAUsageError) {
  RunResult r = Tav({"nosuch"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"nosuch\" for \"tav\"; run 'tav --help' for the list of commands\n");
}

// Each case pairs an argument list that the flag parser must reject with a fragment the message
// has to contain. The last case shows that a flag placed after a subcommand is checked the same
// way.
TEST_F(Frame, FlagErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string contains;
  } cases[] = {
      {{"--type=x"}, "must be one of os, cloud"},
      {{"--type="}, "must be one of os, cloud"},
      {{"--output=xml"}, "must be one of table, json, yaml"},
      {{"--nosuch"}, "--nosuch"},
      {{"--hostname"}, "--hostname"},
      {{"version", "--type", "x"}, "must be one of os, cloud"},
  };
  for (const auto& c : cases) {
    RunResult r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // rfind with start position 0 can only match at the beginning, so this asserts that stderr
    // starts with "Error: ".
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.contains), std::string::npos) << r.err;
  }
}

// With --output json the usage error is written to stdout as a JSON error object, and stderr stays
// empty.
TEST_F(Frame, JSONOutputCarriesTheErrorObjectOnStdout) {
  RunResult r = Tav({"--output", "json", "nosuch"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  // ordered_json keeps the keys in their parsed order, so dump() can be compared with the exact
  // expected text, key order included.
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.dump(),
            R"({"error":{"status":0,"code":"usageError","title":"Usage error","detail":"unknown command \"nosuch\" )"
            R"(for \"tav\"; run 'tav --help' for the list of commands","traceId":"","hint":"","errors":[]}})");
  // --jq does not filter the error object
  RunResult jq = Tav({"--jq", ".x", "nosuch"});
  // With only --jq given, the error object still reaches stdout, and the exit code stays 2.
  EXPECT_EQ(jq.exit_code, 2);
  EXPECT_NE(jq.out.find("\"usageError\""), std::string::npos);
}

// YAML output has no error object, so the usage error stays as text on stderr. The argument after
// version is reported as an unknown command of "tav version".
TEST_F(Frame, YAMLOutputReportsErrorsAsText) {
  RunResult r = Tav({"--output", "yaml", "version", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"extra\" for \"tav version\"; run 'tav version --help' for the list of "
            "commands\n");
}

// completion takes exactly one shell name, matched by exact case, so "Bash" is refused. Zero or
// two arguments are usage errors. Each of the four known shells prints a script that mentions
// __complete.
TEST_F(Frame, CompletionRefusesUnknownShellsAndWrongCounts) {
  RunResult bash = Tav({"completion", "Bash"});
  EXPECT_EQ(bash.exit_code, 2);
  EXPECT_EQ(bash.err, "Error: unknown shell \"Bash\"; use bash, zsh, fish or powershell\n");
  RunResult none = Tav({"completion"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "Error: \"tav completion\" needs 1 argument(s), got 0; run 'tav completion --help'\n");
  RunResult two = Tav({"completion", "bash", "zsh"});
  EXPECT_EQ(two.exit_code, 2);
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    RunResult r = Tav({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell << r.err;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace tav
