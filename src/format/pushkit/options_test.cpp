/*
 * Table-driven tests for the two option readers. Each case puts one value under a name and checks
 * what is read back. For rejected booleans they also check the exact message and the exit code.
 */
#include "format/pushkit/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "errs/errs.h"

namespace tav::pushkit {
namespace {

TEST(BoolOption, WordsOfTrueAndFalse) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"true", "true"}, {"1", "true"}, {"T", "true"},    {"True", "true"},   {"false", "false"}, {"0", "false"},
      {"F", "false"},   {"", "error"}, {"yes", "error"}, {"TRUE ", "error"}, {"tRuE", "error"},  {"on", "error"},
  };
  for (const auto& c : cases) {
    auto got = BoolOption({{"skip", c.value}}, "skip");
    // Results are turned into strings so that one table can hold successes and errors alike; the
    // streamed value labels a failing case.
    EXPECT_EQ(got.ok() ? (*got ? "true" : "false") : "error", c.want) << c.value;
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), "--skip takes true or false, got \"" + c.value + "\"");
      // The rejection must be a usage error, which maps to exit code 2.
      EXPECT_EQ(errs::ExitCode(got.error()), 2);
    }
  }
  // An absent switch reads as false, not as an error.
  EXPECT_FALSE(*BoolOption({}, "skip"));
}

// A text option is its value as given, white space and all; an option that
// is absent, and only that one, reads as "".
TEST(StringOption, TheValueOrEmpty) {
  // The "Tag" key shows that lookup is case-sensitive: "TAG" finds nothing and reads as "".
  const std::map<std::string, std::string> options = {
      {"tag", "beta"}, {"platform", " linux/arm64 "}, {"version", ""}, {"Tag", "other"}};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"tag", "beta"}, {"platform", " linux/arm64 "}, {"version", ""}, {"mode", ""}, {"TAG", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringOption(options, c.name), c.want) << c.name;
  EXPECT_EQ(StringOption({}, "tag"), "");
}

}  // namespace
}  // namespace tav::pushkit
