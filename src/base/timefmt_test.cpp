#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tav::base {
namespace {

TEST(Time, ZeroIsGoZero) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(FormatTableDate(zero), "-");
  EXPECT_EQ(FormatTableDateTime(zero), "-");
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, RFC3339RoundTripsAndConvertsToUTC) {
  struct Case {
    const char* in;
    const char* utc;
    const char* nano;
  } cases[] = {
      {"2026-12-04T07:09:11Z", "2026-12-04T07:09:11Z", "2026-12-04T07:09:11Z"},
      {"2026-12-04T07:09:11.250Z", "2026-12-04T07:09:11Z", "2026-12-04T07:09:11.25Z"},
      {"2026-12-04T01:30:00+02:00", "2026-12-03T23:30:00Z", "2026-12-03T23:30:00Z"},
      {"2024-02-29T23:59:59.123456789-01:00", "2024-03-01T00:59:59Z", "2024-03-01T00:59:59.123456789Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339(*t), c.utc);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
  }
}

TEST(Time, RFC3339Refusals) {
  for (const char* in : {"", "2026-12-04", "2026-12-04T07:09:11", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                         "2026-12-04T07:09:11Zjunk", "2026-12-04T07:09:11+0200", "2026-12-04T07:09:11."}) {
    EXPECT_FALSE(ParseRFC3339(in).ok()) << in;
  }
}

TEST(Time, TableForms) {
  Time t = Time::Date(2026, 3, 7, 9, 5, 59);
  EXPECT_EQ(FormatTableDate(t), "2026-03-07");
  EXPECT_EQ(FormatTableDateTime(t), "2026-03-07 09:05");
}

TEST(Time, ArithmeticClamps) {
  Time a = Time::Date(1, 1, 1, 0, 0, 1);
  Time b = Time::Date(9999, 12, 31);
  EXPECT_EQ(b.Sub(a), Duration(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(a.Sub(b), Duration(std::numeric_limits<int64_t>::min()));
  Time c = Time::Unix(100, 900000000);
  EXPECT_EQ(c.Add(std::chrono::milliseconds(200)), Time::Unix(101, 100000000));
  EXPECT_EQ(c.Add(std::chrono::milliseconds(-1000)), Time::Unix(99, 900000000));
}

}  // namespace
}  // namespace tav::base
