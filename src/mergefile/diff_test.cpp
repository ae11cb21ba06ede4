/*
 * Checks SplitLines's handling of endings, and checks UnifiedDiff against golden outputs. The
 * goldens cover hunk headers, three lines of context, merging of nearby changes, a missing final
 * newline, CRLF lines, file creation and removal, the fallback past the table bound and
 * removal-before-addition ordering.
 */
#include "mergefile/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::mergefile {
namespace {

// Builds "line N\n" for N from from through to, replacing line number changed with changed_at. The
// default of -1 matches no line.
std::string Lines(int from, int to, const std::string& changed_at = "", int changed = -1) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i == changed ? changed_at : "line " + std::to_string(i)) + "\n";
  return s;
}

TEST(SplitLinesTest, KeepsEndings) {
  // Views compare by content, so string literals serve as expected lines.
  EXPECT_EQ(SplitLines(""), std::vector<std::string_view>{});
  EXPECT_EQ(SplitLines("\n"), std::vector<std::string_view>{"\n"});
  EXPECT_EQ(SplitLines("a\r\nb"), (std::vector<std::string_view>{"a\r\n", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string_view>{"a\n", "\n", "b\n"}));
}

TEST(UnifiedDiffTest, Goldens) {
  struct Row {
    std::string name, old_text, new_text, want;
  };
  // Each row is diffed with the labels /dev/null and /t. In "middle line of twenty", the change at
  // edit 9 spans [6,13), which gives the header -7,7.
  std::vector<Row> rows = {
      {"equal", "a\n", "a\n", ""},
      {"new file", "", "a\nb\nc\n", "--- /dev/null\n+++ /t\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"},
      {"middle line of twenty", Lines(1, 20), Lines(1, 20, "changed", 10),
       "--- /dev/null\n+++ /t\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed\n line 11\n line 12\n"
       " line 13\n"},
      {"first line", Lines(1, 5), Lines(1, 5, "x", 1),
       "--- /dev/null\n+++ /t\n@@ -1,4 +1,4 @@\n-line 1\n+x\n line 2\n line 3\n line 4\n"},
      {"six apart share a hunk", Lines(1, 12),
       [] {
         std::string s = Lines(1, 12, "A", 2);
         return s.replace(s.find("line 9"), 6, "B");
       }(),
       "--- /dev/null\n+++ /t\n@@ -1,12 +1,12 @@\n line 1\n-line 2\n+A\n line 3\n line 4\n line 5\n line 6\n line 7\n"
       " line 8\n-line 9\n+B\n line 10\n line 11\n line 12\n"},
      {"seven apart make two hunks", Lines(1, 13),
       [] {
         std::string s = Lines(1, 13, "A", 2);
         return s.replace(s.find("line 10"), 7, "B");
       }(),
       "--- /dev/null\n+++ /t\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+A\n line 3\n line 4\n line 5\n"
       "@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+B\n line 11\n line 12\n line 13\n"},
      {"no final newline", "a\nb", "a\nb\nc\n",
       "--- /dev/null\n+++ /t\n@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n"},
      {"line endings", "a\r\nb\r\n", "a\nb\n", "--- /dev/null\n+++ /t\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n"},
      {"removal to empty", "a\n", "", "--- /dev/null\n+++ /t\n@@ -1,1 +0,0 @@\n-a\n"},
  };
  for (const Row& r : rows) {
    // Names the failing row in the failure output.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(UnifiedDiff("/dev/null", "/t", r.old_text, r.new_text), r.want);
  }
}

TEST(UnifiedDiffTest, ReplacedLinesRemoveBeforeAdd) {
  // A tie in the table walk removes first, so both old lines precede both new ones.
  EXPECT_EQ(UnifiedDiff("a", "b", "x\ny\n", "p\nq\n"), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n-x\n-y\n+p\n+q\n");
}

TEST(UnifiedDiffTest, LargeMiddleSkipsTheTable) {
  std::string a, b;
  // No line is shared, so nothing is trimmed. 2002*2002 counters exceed the 4,000,000 bound, and
  // the output is all removals, then all additions.
  for (int i = 0; i < 2001; ++i) {
    a += "old " + std::to_string(i) + "\n";
    b += "new " + std::to_string(i) + "\n";
  }
  std::string d = UnifiedDiff("a", "b", a, b);
  std::string want = "--- a\n+++ b\n@@ -1,2001 +1,2001 @@\n";
  for (int i = 0; i < 2001; ++i) want += "-old " + std::to_string(i) + "\n";
  for (int i = 0; i < 2001; ++i) want += "+new " + std::to_string(i) + "\n";
  EXPECT_EQ(d, want);
}

// The one-by-three middle fits the table, and the LCS keeps x as context between the two
// additions.
TEST(UnifiedDiffTest, MinimalWithinTheBound) {
  // Common lines inside the middle part are kept as context.
  EXPECT_EQ(UnifiedDiff("a", "b", "1\nx\n2\n", "1\ny\nx\nz\n2\n"),
            "--- a\n+++ b\n@@ -1,3 +1,5 @@\n 1\n+y\n x\n+z\n 2\n");
}

}  // namespace
}  // namespace tav::mergefile
