// `tav version` in every output form, with no configuration and no network.
#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

// No configuration directory exists and no proxy or host is set.
class Version : public e2e::HomeTest {};

// When output goes to a pipe the table has no header row: exactly one newline and three tabs means
// a single row of four tab-separated fields, and the row must start with the version field.
TEST_F(Version, TableToAPipeIsOneTabSeparatedRow) {
  auto r = Tav({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), 3);
  EXPECT_EQ(r.out.rfind("0.5.0\t", 0), 0u) << r.out;
}

// On a terminal the same table gains a header row, so the checks look for its column names rather
// than for an exact layout.
TEST_F(Version, TableOnATerminalHasAHeader) {
  auto r = TavPty({"version"}, {{"TERM", "xterm"}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("VERSION  COMMIT"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("TOOLCHAIN"), std::string::npos) << r.output;
}

TEST_F(Version, StructuredForms) {
  auto json = Tav({"version", "--output", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // ordered_json keeps the keys in the order they were parsed, so the comparison below checks the
  // field order and not only which fields are present.
  auto j = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "toolchainVersion"}));
  EXPECT_EQ(j["version"], "0.5.0");

  // A --jq result that is a string is printed bare with a trailing newline, not as a quoted JSON
  // value.
  auto jq = Tav({"version", "--jq", ".version"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  EXPECT_EQ(jq.out, "0.5.0\n");

  // The global flag may also come before the subcommand; the YAML keys follow the same order as
  // the JSON ones.
  auto yaml = Tav({"--output", "yaml", "version"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_EQ(yaml.out.rfind("version: 0.5.0\ncommit: ", 0), 0u) << yaml.out;
}

// Exit code 2 marks usage errors, as opposed to a failure while running.
TEST_F(Version, BadRenderingFlagsAreUsageErrors) {
  auto jq_yaml = Tav({"version", "--jq", ".", "--output", "yaml"});
  EXPECT_EQ(jq_yaml.exit_code, 2);
  EXPECT_EQ(jq_yaml.err, "Error: --jq works on JSON only; remove --output yaml or use --output json\n");
  auto bad_jq = Tav({"version", "--jq", ".[["});
  EXPECT_EQ(bad_jq.exit_code, 2);
  // --jq alone means JSON output, so the error object goes to stdout
  EXPECT_EQ(bad_jq.err, "");
  EXPECT_NE(bad_jq.out.find(R"("detail":"invalid --jq expression: )"), std::string::npos) << bad_jq.out;
  // An unexpected positional argument is a usage error too.
  auto extra = Tav({"version", "extra"});
  EXPECT_EQ(extra.exit_code, 2);
}

}  // namespace
}  // namespace tav
