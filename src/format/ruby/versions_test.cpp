/*
 * Tests the shapes of gem names and platforms, compact index parsing and its error messages,
 * pickEntry's choices and failures, listedVersions, and how pushedArtifact reads a push answer or
 * falls back to the file name.
 */
#include <gtest/gtest.h>

#include "format/ruby/ruby.h"

namespace tav::ruby {
namespace {

TEST(GemShapes, NamesPlatforms) {
  EXPECT_TRUE(isGemName("rack"));
  EXPECT_TRUE(isGemName("net-http_2.x"));
  EXPECT_FALSE(isGemName("-rack"));
  EXPECT_FALSE(isGemName("a b"));
  EXPECT_FALSE(isGemName(""));
  EXPECT_TRUE(isGemPlatform("x86_64-linux"));
  EXPECT_FALSE(isGemPlatform("../x"));
}

TEST(CompactIndex, Lines) {
  // This body shows what the parser accepts: header lines before "---", blank and space-only
  // lines, CRLF endings, a "-java" suffix split off as the platform, and requirements split at
  // commas with spaces trimmed. When there are several checksums the last one wins (cc33 over
  // bb22), and with no checksum the SHA256 is empty.
  auto entries = parseCompactInfo(
      "created_at: 2024\n---\n1.0.0 |checksum:aa11\n\n1.1.0-java |ruby:>= 2.0\r\n"
      "2.0.0.rc1 dep:>= 1.0&< 2, other:= 3|checksum: bb22 ,ruby:>= 2.7,checksum:cc33\n   \n");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(*entries,
            (std::vector<gemEntry>{{"1.0.0", "ruby", "aa11"}, {"1.1.0", "java", ""}, {"2.0.0.rc1", "ruby", "cc33"}}));
  // The separator alone gives an empty list, not an error.
  auto empty = parseCompactInfo("---\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A 102-character version; its message quotes only the first 80 characters, followed by "...".
  std::string long_version = "1." + std::string(100, '1');
  // The failures are: no separator, no space, no "|", unusable versions including a long one that
  // is cut short, and a 4,194,304-byte line that exceeds the scanner's token limit.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"1.0.0 |\n", "the answer is not a compact index (no \"---\" line after the header)"},
      {"---\n1.0.0\n",
       "the compact index has a line that is not \"<version> <dependencies>|<requirements>\": \"1.0.0\""},
      {"---\n1.0.0 deps\n", "the compact index has a line without \"|\": \"1.0.0 deps\""},
      {"---\n1.2_x-java |\n", "the compact index lists a version tav cannot use: \"1.2_x-java\""},
      {"---\n{\"version\":1} |\n", "the compact index lists a version tav cannot use: \"{\\\"version\\\":1}\""},
      {"---\n" + long_version + "-/ |\n",
       "the compact index lists a version tav cannot use: \"" + long_version.substr(0, 80) + "...\""},
      {"---\n" + std::string(4194304, 'x') + "\n", "reading the compact index: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto got = parseCompactInfo(c.body);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

std::string Pick(const std::vector<gemEntry>& entries, const std::string& version, const std::string& platform) {
  auto got = pickEntry(entries, "g", version, platform);
  if (!got.ok()) return "error: " + got.error().Message();
  return got->Version + "/" + got->Platform;
}

TEST(PickEntry, VersionAndPlatform) {
  std::vector<gemEntry> index = {{"1.0.0", "ruby", "aa"}, {"1.1.0", "java", ""}, {"2.0.0.rc1", "ruby", "bb"}};
  EXPECT_EQ(Pick(index, "", "ruby"), "1.0.0/ruby");  // releases before pre-releases
  EXPECT_EQ(Pick(index, "", "java"), "1.1.0/java");
  EXPECT_EQ(Pick(index, "2.0.0.rc1", "ruby"), "2.0.0.rc1/ruby");
  EXPECT_EQ(Pick(index, "1.0", "ruby"), "1.0.0/ruby");  // compared, not matched as text
  EXPECT_EQ(Pick(index, "1.1.0", "ruby"), "error: g 1.1.0 exists for the platform java, not ruby; pass --platform");
  EXPECT_EQ(Pick(index, "3", "ruby"),
            "error: g has no version \"3\" on the platform ruby (versions: 1.0.0, 2.0.0.rc1)");
  EXPECT_EQ(Pick(index, "", "x86_64-linux"),
            "error: g has no version on the platform x86_64-linux (platforms: java, ruby); pass --platform");
  // Among pre-releases alone, the highest by gem comparison wins: rc1 over beta2.
  EXPECT_EQ(Pick({{"2.0.0.rc1", "ruby", ""}, {"2.0.0.beta2", "ruby", ""}}, "", "ruby"), "2.0.0.rc1/ruby");
  // Of equal versions the first in index order.
  auto first = pickEntry({{"1.0", "ruby", "first"}, {"1.0.0", "ruby", "second"}}, "g", "", "ruby");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->SHA256, "first");

  std::vector<gemEntry> many;
  // Fourteen versions are built in descending order; the message still lists them ascending.
  for (int i = 13; i >= 0; --i) many.push_back({"1." + std::to_string(i), "ruby", ""});
  EXPECT_EQ(Pick(many, "9.9", "ruby"),
            "error: g has no version \"9.9\" on the platform ruby (versions: 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 1.10, "
            "1.11, 1.12, 1.13, ...)");
  EXPECT_EQ(listedVersions({}), "none");
}

// The first well-formed sentence wins, and "broken" is skipped because it has no " (". Both "()"
// and the absence of any sentence fall back to the file name, and ".GEM" is kept because the
// suffix test is case-sensitive.
TEST(PushAnswer, NameAndVersion) {
  struct Case {
    std::string answer, path, name, version;
  } cases[] = {
      {"Successfully registered gem: rack (3.0.8)", "/d/rack-3.0.8.gem", "rack", "3.0.8"},
      {"note\nSuccessfully registered gem: x-y (1.0-java) thanks", "x.gem", "x-y", "1.0-java"},
      {"Successfully registered gem: broken\nSuccessfully registered gem: ok (2)", "a.gem", "ok", "2"},
      {"Successfully registered gem: empty ()", "/d/rack-3.0.8.gem", "rack-3.0.8", ""},
      {"ok", "/d/rack-3.0.8.gem", "rack-3.0.8", ""},
      {"", "rack-3.0.8.GEM", "rack-3.0.8.GEM", ""},
  };
  for (const auto& c : cases) {
    auto a = pushedArtifact(c.answer, c.path);
    EXPECT_EQ(a.Name, c.name) << c.answer;
    EXPECT_EQ(a.Version, c.version) << c.answer;
    // The path is passed through unchanged in every case.
    EXPECT_EQ(a.Path, c.path);
  }
}

}  // namespace
}  // namespace tav::ruby
