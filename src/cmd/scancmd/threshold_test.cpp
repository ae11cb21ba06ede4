/*
 * Tests the threshold decision through its exit code and message, the saturating sum, the severity
 * and format parsers, and the tally of finding severities in any letter case.
 */
#include "cmd/scancmd/threshold.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::scancmd {
namespace {

TEST(Threshold, ExitFiveAtOrAboveTheThreshold) {
  struct Case {
    counts c;
    std::string threshold;
    int want_exit;
  };
  // Each case is Critical, High, Medium, Low, Unknown, Total. The 40 unknowns never trip HIGH or
  // LOW, the three mediums trip MEDIUM but not HIGH, and -4 criticals are clamped to zero, so LOW
  // is not reached.
  const Case cases[] = {
      {{0, 2, 0, 0, 0, 2}, "HIGH", 5},     {{0, 0, 3, 0, 40, 43}, "HIGH", 0},    {{0, 0, 3, 0, 40, 43}, "MEDIUM", 5},
      {{1, 0, 0, 0, 0, 1}, "CRITICAL", 5}, {{0, 5, 5, 5, 0, 15}, "CRITICAL", 0}, {{0, 0, 0, 1, 0, 1}, "LOW", 5},
      {{0, 0, 0, 0, 9, 9}, "LOW", 0},      {{-4, 0, 0, 0, 0, 0}, "LOW", 0},
  };
  for (const auto& c : cases) {
    base::Error err = checkThreshold("s1", c.c, c.threshold);
    // The exit code is read from the error with errs::ExitCode, so a success error must map to 0
    // and the threshold error to 5.
    EXPECT_EQ(errs::ExitCode(err), c.want_exit) << c.threshold << " " << c.c.High;
  }
  // At MEDIUM the sum is 1+2+3 = 6; the 4 lows and 5 unknowns are left out.
  base::Error err = checkThreshold("s1", counts{1, 2, 3, 4, 5, 15}, "MEDIUM");
  EXPECT_EQ(err.Message(),
            "scan s1 found 6 vulnerabilities at or above MEDIUM (critical 1, high 2, medium 3, low 4); the --fail-on "
            "threshold is reached");
  // Two INT64_MAX counts at HIGH would overflow a plain sum; the saturating add keeps the result
  // at INT64_MAX.
  EXPECT_EQ(counts({INT64_MAX, INT64_MAX, 0, 0, 0, 0}).reaching("HIGH"), INT64_MAX);
}

TEST(Threshold, ParsesSeverities) {
  // Surrounding spaces are trimmed and the value is upper-cased.
  EXPECT_EQ(*parseThreshold(" High "), "HIGH");
  EXPECT_EQ(parseThreshold("unknown").error().Message(),
            "--fail-on \"unknown\" is not a severity; use one of critical, high, medium, low");
  // An empty --fail-on is refused as a usage error rather than meaning no threshold.
  EXPECT_TRUE(base::IsKind<errs::UsageError>(parseThreshold("").error()));
  EXPECT_EQ(*parseSeverity("unknown"), "UNKNOWN");
  EXPECT_EQ(parseSeverity("bad").error().Message(),
            "--severity \"bad\" is not a severity; use one of critical, high, medium, low, unknown");
  // Format names are trimmed and read in any case, and "go" and "golang" lead to the same type.
  EXPECT_EQ(*parseListType(" Go "), "GOLANG");
  EXPECT_EQ(*parseListType("golang"), "GOLANG");
  EXPECT_EQ(parseListType("apt").error().Message(),
            "unknown repository format \"apt\"; use one of maven, npm, pypi, docker, cargo, nuget, go, helm, ruby");
}

TEST(Threshold, CountsFindingsBySeverity) {
  // Five findings, one per severity spelling, with the last one in no known level.
  std::vector<api::Finding> findings(5);
  findings[0].Severity = "critical";
  findings[1].Severity = "HIGH";
  findings[2].Severity = "Medium";
  findings[3].Severity = "LOW";
  // "NEGLIGIBLE" is not a known level, so it lands in Unknown while still adding to Total.
  findings[4].Severity = "NEGLIGIBLE";
  counts c = countFindings(findings);
  EXPECT_EQ(c.Critical, 1);
  EXPECT_EQ(c.High, 1);
  EXPECT_EQ(c.Medium, 1);
  EXPECT_EQ(c.Low, 1);
  EXPECT_EQ(c.Unknown, 1);
  EXPECT_EQ(c.Total, 5);
}

}  // namespace
}  // namespace tav::scancmd
