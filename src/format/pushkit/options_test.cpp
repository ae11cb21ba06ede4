#include "format/pushkit/options.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(got.ok() ? (*got ? "true" : "false") : "error", c.want) << c.value;
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), "--skip takes true or false, got \"" + c.value + "\"");
      EXPECT_EQ(errs::ExitCode(got.error()), 2);
    }
  }
  EXPECT_FALSE(*BoolOption({}, "skip"));
}

}  // namespace
}  // namespace tav::pushkit
