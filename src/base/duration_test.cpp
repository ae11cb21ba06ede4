/*
 * Checks FormatDuration and ParseDuration against Go's duration texts, table by table: each case
 * feeds one input and compares the whole output or, for refusals, the exact error message.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tav::base {
namespace {

using namespace std::chrono_literals;

// Both ends of the int64 nanosecond range are included; the minimum's magnitude is one nanosecond
// above the maximum's, so its text ends in ...808 where the maximum's ends in ...807.
TEST(FormatDuration, GoForms) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {500ms, "500ms"},
      {731200us, "731.2ms"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {3601s, "1h0m1s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Besides plain units, the table covers a bare "0" that needs no unit, fractions with no digit
// before or after the point (".5s", "1.s"), and the exact int64 maximum, which must still parse.
TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"90s", 90s},     {"10m", 10min}, {"1h30m", 90min},
      {"1.5h", 90min},  {"0", 0ns},     {"-2s", -2s},
      {"300ms", 300ms}, {"1us", 1us},   {"1\xc2\xb5s", 1us},
      {".5s", 500ms},   {"1.s", 1s},    {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// "2562048h" lies just past the int64 nanosecond range, so it is an overflow; "10" has digits but
// no unit and gets its own message, unlike "s" and ".s", which have no digits.
TEST(ParseDuration, RefusesWithGoMessages) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tav::base
