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

// Every field zero-padded to its width; a year beyond four digits is written
// whole, a year before 1 with its sign ahead of the padding.
TEST(Time, TableForms) {
  struct Case {
    Time t;
    const char* date;
    const char* date_time;
    const char* rfc3339;
  } cases[] = {
      {Time::Date(2026, 3, 7, 9, 5, 59), "2026-03-07", "2026-03-07 09:05", "2026-03-07T09:05:59Z"},
      {Time::Date(2026, 12, 31, 23, 59, 0), "2026-12-31", "2026-12-31 23:59", "2026-12-31T23:59:00Z"},
      {Time::Date(42, 1, 2, 3, 4, 5), "0042-01-02", "0042-01-02 03:04", "0042-01-02T03:04:05Z"},
      {Time::Date(12345, 6, 7), "12345-06-07", "12345-06-07 00:00", "12345-06-07T00:00:00Z"},
      {Time::Date(-5, 1, 1), "-0005-01-01", "-0005-01-01 00:00", "-0005-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTableDate(c.t), c.date);
    EXPECT_EQ(FormatTableDateTime(c.t), c.date_time);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
  }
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
