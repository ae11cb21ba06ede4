#include "cmd/repocmd/cells.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::repocmd {
namespace {

TEST(HumanSize, BytesBelowOneKibibyteAndPowersAbove) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1280, "1.2 KiB"},  // exactly 1.25: the even digit, as printf rounds
      {1331, "1.3 KiB"},
      {1048575, "1024.0 KiB"},  // the quotient 1023.999 rounds up, the unit stays
      {1048576, "1.0 MiB"},
      {73400320, "70.0 MiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{3} << 50, "3.0 PiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  SizeCells cells;
  for (const auto& c : cases) {
    EXPECT_EQ(humanSize(c.bytes), c.want) << c.bytes;
    EXPECT_EQ(cells(c.bytes), c.want) << c.bytes;
  }
}

// Every power of two, one below it and one above, as the formatter of the
// quotient writes it: the unit changes at the right count and the tenth
// rounds as printf rounds.
TEST(HumanSize, AsPrintfWritesTheQuotient) {
  SizeCells cells;
  for (int bit = 0; bit < 63; ++bit) {
    for (int64_t delta : {-1, 0, 1}) {
      const int64_t bytes = (int64_t{1} << bit) + delta;
      std::string want;
      if (bytes < 1024) {
        want = std::to_string(bytes) + " B";
      } else {
        double q = static_cast<double>(bytes);
        int unit = 0;
        for (int64_t rest = bytes; rest >= 1024; rest /= 1024) {
          q /= 1024;
          ++unit;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f %ciB", q, "KMGTPE"[unit - 1]);
        want = buf;
      }
      EXPECT_EQ(humanSize(bytes), want) << bytes;
      EXPECT_EQ(cells(bytes), want) << bytes;
    }
  }
}

// The type cell is the type in lower case, whatever came before it in the
// same column: short and long, known and unknown, with letters beyond
// ASCII left as they are.
TEST(TypeCells, LowerCaseOfEachTypeInTurn) {
  TypeCells cells;
  for (const char* type : {"MAVEN", "GOLANG", "npm", "", "Docker", "A_VERY_LONG_TYPE_NAME_OF_A_NEW_PANEL", "RUBY",
                           "\xc3\x89TAT", "EXACTLY16LETTERS", "SEVENTEEN_LETTERS"}) {
    EXPECT_EQ(cells(type), base::ToLower(type)) << type;
  }
  // Every byte at every place of types of each length: only 'A' to 'Z'
  // change, the bytes around them ('@', '[', 0xc1, 0xda) do not.
  for (size_t n = 1; n <= 18; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string type(n, 'Q');
        type[at] = static_cast<char>(byte);
        ASSERT_EQ(cells(type), base::ToLower(type)) << n << " " << at << " " << byte;
      }
    }
  }
}

TEST(Day, ZeroIsADashOtherwiseTheUTCDate) {
  EXPECT_EQ(day(base::Time()), "-");
  EXPECT_EQ(day(base::Time::Date(2026, 3, 1, 23, 59)), "2026-03-01");
}

// The cells of one list keep the last date: times that go back and forth
// across days, midnight, 1970 and the zero time each get their own.
TEST(Day, CellsOfAListGiveEachTimeItsOwnDate) {
  const base::Time times[] = {
      base::Time::Date(2026, 3, 1, 8),
      base::Time::Date(2026, 3, 1, 23, 59, 59),
      base::Time::Date(2026, 3, 2),
      base::Time(),
      base::Time::Date(2026, 3, 2, 12),
      base::Time::Date(2026, 3, 1, 0, 0, 1),
      base::Time::Unix(0),
      base::Time::Unix(-1),
      base::Time::Unix(-86400),
      base::Time::Unix(-86401),
      base::Time::Date(2027, 3, 1, 8),
  };
  DayCells cells, views;
  for (const base::Time& t : times) {
    EXPECT_EQ(cells(t), day(t)) << t.UnixSeconds();
    EXPECT_EQ(views.View(t), day(t)) << t.UnixSeconds();
  }
}

TEST(ParseFormat, NamesTrimmedAndWithoutCase) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"maven", "MAVEN"}, {" NpM ", "NPM"}, {"PyPI", "PYPI"},     {"docker", "DOCKER"}, {"cargo", "CARGO"},
      {"nuget", "NUGET"}, {"go", "GOLANG"}, {"Golang", "GOLANG"}, {"helm", "HELM"},     {"ruby", "RUBY"},
  };
  for (const auto& c : cases) {
    auto got = parseFormat(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"", "rpm", "npm2", "g o"}) {
    auto got = parseFormat(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error()));
  }
  EXPECT_EQ(parseFormat(" RPM").error().Message(),
            "unknown repository format \" RPM\"; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby");
}

}  // namespace
}  // namespace tav::repocmd
