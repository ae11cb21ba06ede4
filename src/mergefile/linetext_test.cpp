/*
 * Pins the line helpers on small inputs. The checks cover CRLF detection from the first line feed,
 * line bounds at and after a line feed, insertion at the end of an unfinished line, and the
 * blank-line rules when blocks are appended or removed.
 */
#include "mergefile/linetext.h"

#include <gtest/gtest.h>

namespace tav::mergefile {
namespace {

TEST(LineTextTest, Basics) {
  EXPECT_EQ(IniContent("a = b\r\n"), "a = b");
  EXPECT_EQ(IniContent("a\n\r\n"), "a");
  EXPECT_EQ(TextEOL("a\r\nb\n"), "\r\n");
  EXPECT_EQ(TextEOL("\nb\r\n"), "\n");
  EXPECT_EQ(TextEOL("abc"), "\n");
  EXPECT_EQ(TextEOL(""), "\n");
  EXPECT_EQ(TextLineStart("ab\ncd", 4), 3u);
  // pos right after a line feed returns pos itself.
  EXPECT_EQ(TextLineStart("ab\ncd", 3), 3u);
  EXPECT_EQ(TextLineStart("ab\ncd", 1), 0u);
  EXPECT_EQ(TextLineEnd("ab\ncd", 0), 3u);
  EXPECT_EQ(TextLineEnd("ab\ncd", 3), 5u);
  EXPECT_EQ(TextIndent(" \t x "), " \t ");
  EXPECT_EQ(TextSplice("hello", 1, 4, "EY"), "hEYo");
  EXPECT_EQ(CheckSingleLine("a\rb").Message(), "the value contains a line break");
  EXPECT_EQ(CheckSingleLine("a\nb").Message(), "the value contains a line break");
  EXPECT_TRUE(CheckSingleLine("a b").ok());
}

TEST(LineTextTest, InsertLines) {
  EXPECT_EQ(TextInsertLines("a", 1, {"new"}), "a\nnew\n");
  EXPECT_EQ(TextInsertLines("", 0, {"x", "y"}), "x\ny\n");
  EXPECT_EQ(TextInsertLines("a\r\nb\nc\n", 3, {"n"}), "a\r\nn\r\nb\nc\n");
  // The first line feed has no carriage return before it, so the inserted line ends with "\n" even
  // though the line after it uses CRLF.
  EXPECT_EQ(TextInsertLines("\nx\r\n", 1, {"n"}), "\nn\nx\r\n");
}

TEST(LineTextTest, AppendBlock) {
  EXPECT_EQ(TextAppendBlock("a\n", {"[s]"}), "a\n\n[s]\n");
  EXPECT_EQ(TextAppendBlock("a\n\n", {"[s]"}), "a\n\n[s]\n");
  EXPECT_EQ(TextAppendBlock("", {"[s]"}), "[s]\n");
  // The unfinished "a" is ended first, then the blank separator line is added.
  EXPECT_EQ(TextAppendBlock("a", {"[s]"}), "a\n\n[s]\n");
  EXPECT_EQ(TextAppendBlock("a\r\n", {"[s]", "k"}), "a\r\n\r\n[s]\r\nk\r\n");
}

TEST(LineTextTest, RemoveBlock) {
  std::string t = "[a]\nx\n\n[b]\ny\n\n[c]\nz\n";
  // end is the blank line's feed at 13, so [7, 13) is "[b]\ny\n"; before ends with a blank line,
  // so one "\n" after the cut goes too.
  std::size_t start = t.find("[b]"), end = t.find("[c]") - 1;
  EXPECT_EQ(TextRemoveBlock(t, start, end), "[a]\nx\n\n[c]\nz\n");
  // Directly after a non-blank line: only the block goes.
  EXPECT_EQ(TextRemoveBlock("a\nb\n\nc\n", 2, 4), "a\n\nc\n");
  // The first block of a file leaves no blank line at the top.
  EXPECT_EQ(TextRemoveBlock("[a]\n\n[b]\n", 0, 4), "[b]\n");
  // The same cut on a CRLF file drops the two-byte "\r\n".
  EXPECT_EQ(TextRemoveBlock("[a]\r\n\r\n[b]\r\n", 0, 5), "[b]\r\n");
}

}  // namespace
}  // namespace tav::mergefile
