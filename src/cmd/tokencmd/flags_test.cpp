/*
 * Tests the token flag readers. The day and duration forms of --expires-in are checked, each
 * refusal is checked against its exact message (too long or not positive), and the
 * order-preserving scope normalisation, the single-segment repository check and the code-point
 * limit on names are covered.
 */
#include "cmd/tokencmd/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "errs/errs.h"

namespace tav::tokencmd {
namespace {

using std::chrono::hours;

TEST(ParseExpiry, AcceptsDayCountsAndDurationsUpToAYear) {
  struct Case {
    std::string text;
    base::Duration want;
  };
  // "+7d" takes the explicit plus sign, "365d" and "8760h" sit exactly on the limit, and "1h30m"
  // and "1.5h" both go through ParseDuration to 90 minutes.
  const Case cases[] = {
      {"30d", hours(24 * 30)},
      {"+7d", hours(24 * 7)},
      {"365d", hours(24 * 365)},
      {"8760h", hours(8760)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
  };
  for (const auto& c : cases) {
    auto d = parseExpiry(c.text);
    // ASSERT stops this case before *d is read when parsing failed.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseExpiry, RefusesWithTheReason) {
  struct Case {
    std::string text;
    bool too_long;
  };
  // too_long picks which of the two messages is expected. "106752d" is one past kMaxDays and is
  // caught by the overflow guard; "1.5d" and " 5d" fail the digit check of the day path.
  const Case cases[] = {
      {"366d", true},
      {"8761h", true},
      {"99999999999999999999d", true},
      {"106752d", true},
      {"0d", false},
      {"-5d", false},
      {"0s", false},
      {"30x", false},
      {"d", false},
      {"-99999999999999999999d", false},
      {"1.5d", false},
      {"-1h", false},
      {" 5d", false},
  };
  for (const auto& c : cases) {
    auto d = parseExpiry(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(d.error())) << c.text;
    // Both expected messages quote the input exactly, spaces and signs included.
    std::string want = c.too_long
                           ? "--expires-in \"" + c.text + "\" is more than 365 days; a token lives at most 365 days"
                           : "--expires-in \"" + c.text + "\" is not a positive duration; use for example 30d or 720h";
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(PatScopeList, NormalisesInOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Cases cover the default with no values, trimming of " repo:read", dropping of a duplicate and
  // of profile:read with order kept, and the deprecated scan:read.
  const Case cases[] = {
      {{}, {"repo:read"}},
      {{"repo:write", " repo:read"}, {"repo:write", "repo:read"}},
      {{"repo:read", "repo:read", "profile:read", "repo:manage"}, {"repo:read", "repo:manage"}},
      {{"scan:read"}, {"scan:read"}},
  };
  for (const auto& c : cases) {
    auto got = patScopeList(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PatScopeList, Refusals) {
  // Scope names are case-sensitive, unlike severities.
  EXPECT_EQ(patScopeList({"REPO:READ"}).error().Message(),
            "unknown scope \"REPO:READ\"; use repo:read, repo:write or repo:manage");
  // Dropping profile:read leaves nothing, which is refused rather than falling back to the
  // repo:read default.
  EXPECT_EQ(patScopeList({"profile:read"}).error().Message(),
            "--scope needs at least one of repo:read, repo:write, repo:manage");
}

TEST(RepoArg, RefusesWhatCannotBeOneSegment) {
  // An Error converts to false when there is none, so a plain name passes.
  EXPECT_FALSE(repoArg("libs"));
  // The last value is built with an explicit length of 3 so that the NUL byte stays inside the
  // string.
  for (const std::string& bad : std::vector<std::string>{"acme/libs", "..", "%2e%2e", std::string("a\0b", 3)}) {
    base::Error err = repoArg(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << bad;
  }
  // A slash gets the name-only message from the first of repoArg's two checks.
  EXPECT_THAT(repoArg("acme/libs").Message(), ::testing::HasSubstr("--repo takes the repository name only"));
}

TEST(TokenName, CountsCodePoints) {
  std::string eighty;
  // Each "\xC3\xA9" is one code point in two bytes, giving 160 bytes and 80 characters.
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";  // é
  // The surrounding spaces are trimmed before counting, and the trimmed text is what comes back.
  auto ok = tokenName("  " + eighty + " ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, eighty);
  // eighty + "x" is 81 code points; "   " trims to empty.
  for (const std::string& bad : std::vector<std::string>{eighty + "x", "   ", ""}) {
    EXPECT_EQ(tokenName(bad).error().Message(), "--name is required and must be 1 to 80 characters");
  }
  // "\xff" is not valid UTF-8, which is reported before any length rule.
  EXPECT_EQ(tokenName("ci\xff").error().Message(), "--name is not valid UTF-8 text");
}

}  // namespace
}  // namespace tav::tokencmd
