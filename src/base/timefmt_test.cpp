#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The fixed part is read a word at a time. Each of its twenty places takes
// exactly the bytes the form names there: a digit where a digit belongs (the
// value may then be out of range, but the text is read), the separator where
// one belongs (T or t), and nothing else, however close to a digit or a
// separator the byte is.
TEST(Time, RFC3339EveryPlaceOfTheFixedPart) {
  const std::string base = "2024-02-29T23:59:59Z";
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  const std::vector<char> bytes = {'\0', '\t', ' ',    '+',    ',',    '-',    '.',    '/',    '0',
                                   '5',  '9',  ':',    ';',    '?',    '@',    'D',    'T',    'Z',
                                   't',  'z',  '\x7f', '\x80', '\xb0', '\xb9', '\xba', '\xf0', '\xff'};
  for (std::size_t at = 0; at < 19; ++at) {
    for (char byte : bytes) {
      std::string in = base;
      in[at] = byte;
      bool fits = form[at] == 'd' ? byte >= '0' && byte <= '9' : (byte == form[at] || (form[at] == 'T' && byte == 't'));
      auto t = ParseRFC3339(in);
      std::string refused = t.ok() ? "" : t.error().Message();
      bool cannot_parse = refused.find("cannot parse") != std::string::npos;
      EXPECT_EQ(cannot_parse, !fits) << "at " << at << ", byte " << int(static_cast<unsigned char>(byte)) << ": "
                                     << refused;
      if (fits && !t.ok()) {
        EXPECT_NE(refused.find("value out of range"), std::string::npos) << in << ": " << refused;
      }
    }
  }
}

// The times a text names, against the calendar (Time::Date) for the whole
// range of four-digit years, leap days by the century rules; and the
// texts near them that are refused, with the refusal's words.
TEST(Time, RFC3339ValuesAndNearMisses) {
  struct Case {
    const char* in;
    Time want;
  } valid[] = {
      {"0000-01-01T00:00:00Z", Time::Date(0, 1, 1)},
      {"0000-02-29T12:00:00Z", Time::Date(0, 2, 29, 12)},
      {"0000-03-01T00:00:00Z", Time::Date(0, 3, 1)},
      {"0001-01-01T00:00:00Z", Time()},
      {"0399-12-31T23:59:59Z", Time::Date(399, 12, 31, 23, 59, 59)},
      {"0400-02-29T00:00:00Z", Time::Date(400, 2, 29)},
      {"1600-02-29T00:00:00Z", Time::Date(1600, 2, 29)},
      {"1969-12-31T23:59:59.999999999Z", Time::Unix(-1, 999999999)},
      {"1970-01-01T00:00:00Z", Time::Unix(0)},
      {"2000-02-29T23:59:59Z", Time::Date(2000, 2, 29, 23, 59, 59)},
      {"2024-01-02t03:04:05z", Time::Date(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05,5Z", Time::Date(2024, 1, 2, 3, 4, 5, 500000000)},
      {"2024-01-02T03:04:05.1234567891Z", Time::Date(2024, 1, 2, 3, 4, 5, 123456789)},
      {"2024-01-01T01:30:00+02:00", Time::Date(2023, 12, 31, 23, 30)},
      {"2024-12-31T22:30:00-01:45", Time::Date(2025, 1, 1, 0, 15)},
      {"9999-12-31T23:59:59.999999999Z", Time::Date(9999, 12, 31, 23, 59, 59, 999999999)},
  };
  for (const auto& c : valid) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.in << " read as " << FormatRFC3339Nano(*t);
  }
  const std::string cannot = "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse";
  const std::string range = "\": value out of range";
  struct Refusal {
    const char* in;
    std::string why;
  } refused[] = {
      {"2024-01-02T03:04:0Z", cannot},
      {"2024-01-02T03:04:05", cannot},
      {"2024-01-02 03:04:05Z", cannot},
      {"2024-1-02T03:04:05Z0", cannot},
      {"+2024-01-02T03:04:05Z", cannot},
      {"2024-01-02T03:04:05.Z", cannot},
      {"2024-01-02T03:04:05+2:00", cannot},
      {"2024-01-02T03:04:05+24:00", cannot},
      {"2024-01-02T03:04:05+02:60", cannot},
      {"2024-01-02T03:04:05Z ", cannot},
      {"2024-01-02T03:04:05\xef\xbc\x9a", cannot},
      {"1900-02-29T00:00:00Z", range},
      {"2100-02-29T00:00:00Z", range},
      {"0000-02-30T00:00:00Z", range},
      {"2024-00-10T00:00:00Z", range},
      {"2024-04-31T00:00:00Z", range},
      {"2024-01-00T00:00:00Z", range},
      {"2024-01-01T24:00:00Z", range},
      {"2024-01-01T00:60:00Z", range},
      {"2024-01-01T00:00:60Z", range},
  };
  for (const auto& c : refused) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), "parsing time \"" + std::string(c.in) + c.why) << c.in;
  }
}

// Whether s is of the layout the fast reading takes, leaving aside its
// digits: an upper-case T, a fraction of one to nine digits after a full
// stop or none, an upper-case Z or a sign, two digits, a colon and two.
bool FastLayout(std::string_view s) {
  if (s.size() < 20 || s[10] != 'T') return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos - start < 1 || pos - start > 9) return false;
  }
  const std::string_view rest = s.substr(pos);
  return rest == "Z" || (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-'));
}

// Whether the whole of s is a time ParseRFC3339Prefix reads: then *out is
// that time; else false with *out untouched.
bool ParseRFC3339Fast(std::string_view s, Time* out) {
  Time t;
  if (s.empty() || ParseRFC3339Prefix(s, &t) != s.size()) return false;
  *out = t;
  return true;
}

// The fast reading against the general parse for one text, held in a
// buffer of exactly its size (a read beyond it fails under ASan): it takes
// the text exactly when the general parse accepts it and it is of the
// layout, with the same time, and leaves *out alone otherwise. A time it
// finds at the start of a longer text is read as the general parse reads
// those bytes alone.
void ExpectFastAsGeneral(std::string_view in) {
  SCOPED_TRACE(testing::Message() << "\"" << in << "\" (" << in.size() << " bytes)");
  auto exact = std::make_unique<char[]>(in.size());
  std::copy(in.begin(), in.end(), exact.get());
  const std::string_view text(exact.get(), in.size());
  const auto general = ParseRFC3339(text);
  const Time untouched = Time::Unix(12345, 6);
  Time fast = untouched;
  const bool took = ParseRFC3339Fast(text, &fast);
  ASSERT_EQ(took, general.ok() && FastLayout(text)) << (general.ok() ? "" : general.error().Message());
  EXPECT_EQ(fast, took ? *general : untouched);

  const std::string longer = std::string(in) + "\"";
  auto exact_longer = std::make_unique<char[]>(longer.size());
  std::copy(longer.begin(), longer.end(), exact_longer.get());
  Time at_start = untouched;
  const std::size_t n = ParseRFC3339Prefix(std::string_view(exact_longer.get(), longer.size()), &at_start);
  if (took) {
    EXPECT_EQ(n, in.size());
  }
  if (n == 0) {
    EXPECT_EQ(at_start, untouched);
    return;
  }
  const auto alone = ParseRFC3339(longer.substr(0, n));
  ASSERT_TRUE(alone.ok()) << n;
  EXPECT_TRUE(FastLayout(longer.substr(0, n))) << n;
  EXPECT_EQ(at_start, *alone);
}

TEST(Time, RFC3339FastReadingAgreesWithTheGeneralParse) {
  for (const char* in : {
           "2024-01-01T00:00:00Z",
           "0000-01-01T00:00:00Z",
           "0000-01-01T00:30:00+01:00",
           "0001-01-01T00:00:00Z",
           "9999-12-31T23:59:59.999999999Z",
           "9999-12-31T23:59:59-23:59",
           "1969-12-31T23:59:59.999999999Z",
           "2000-02-29T12:00:00Z",
           "1900-02-29T12:00:00Z",
           "2100-02-29T12:00:00Z",
           "2023-02-29T12:00:00Z",
           "2024-02-30T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2024-12-31T00:00:00Z",
           "2024-01-01T00:05:17.007919Z",
           "2024-01-01T02:10:34+02:00",
           "2024-01-01T02:10:34-00:00",
           "2024-01-01T02:10:34.5+02:00",
           "2024-01-01T02:10:34.1234567891Z",
           "2024-01-01T02:10:34.123456789Z",
           "2024-01-01T02:10:34.Z",
           "2024-01-01T02:10:34,5Z",
           "2024-01-01t02:10:34Z",
           "2024-01-01T02:10:34z",
           "2024-01-01T02:10:34+24:00",
           "2024-01-01T02:10:34+02:60",
           "2024-01-01T02:10:34+02:0",
           "2024-01-01T02:10:34+0200",
           "2024-01-01T02:10:34+02:000",
           "2024-01-01T02:10:34Z ",
           "2024-01-01T02:10:34",
           "2024-01-01T02:10:3Z",
           "2024-01-01T24:00:00Z",
           "2024-01-01T23:60:00Z",
           "2024-01-01T23:59:60Z",
           "2024-00-01T00:00:00Z",
           "2024-13-01T00:00:00Z",
           "2024-01-00T00:00:00Z",
           " 2024-01-01T00:00:00Z",
       }) {
    ExpectFastAsGeneral(in);
  }
  // Every byte value at every place, and every cut, of texts of each form.
  for (const std::string base :
       {"2024-02-29T23:59:59Z", "1999-03-01T12:30:45.123456789-07:00", "2000-12-31T00:00:00.5+14:30"}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string in = base;
        in[at] = static_cast<char>(byte);
        ExpectFastAsGeneral(in);
      }
    }
    for (std::size_t n = 0; n <= base.size(); ++n) ExpectFastAsGeneral(base.substr(0, n));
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
