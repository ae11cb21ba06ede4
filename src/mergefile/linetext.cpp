/*
 * Line-level text helpers that splice whole lines into a file without reprinting it. They find
 * line starts and ends, take the file's line ending from its first line feed, and replace byte
 * ranges. They insert or append whole lines, and cut blocks of lines while keeping the blank-line
 * spacing between blocks. Each function returns a new string or view and leaves its input
 * untouched.
 */
#include "mergefile/linetext.h"

#include "base/format.h"

namespace tav::mergefile {

namespace {
// Covers both LF and CRLF files; "\r\n\r\n" also ends with "\n\r\n".
bool EndsWithBlankLine(std::string_view s) { return s.ends_with("\n\n") || s.ends_with("\n\r\n"); }
}  // namespace

std::string_view IniContent(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view TextEOL(std::string_view text) {
  std::size_t nl = text.find('\n');
  // Only the first line feed is looked at: "\nb\r\n" gives "\n" because that first line feed has
  // no byte before it.
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

std::size_t TextLineStart(std::string_view text, std::size_t pos) {
  // pos 0 returns early so that pos - 1 below cannot wrap around.
  if (pos == 0) return 0;
  // Searching from pos - 1 means a pos just after a line feed is already a line start: in
  // "ab\ncd", pos 3 finds the feed at 2 and returns 3.
  std::size_t nl = text.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t TextLineEnd(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  // The end includes the line feed, so it is also the next line's start.
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::string_view TextIndent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(0, i);
}

std::string TextSplice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  // Requires start <= end <= text.size(); the reserve is then the exact result size.
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start));
  out.append(replacement);
  out.append(text.substr(end));
  return out;
}

namespace {
// The lines TextInsertLines puts at pos of text.
std::string InsertedLines(std::string_view text, std::size_t pos, const std::vector<std::string>& lines) {
  // The line ending comes from the whole text's first line feed, not from the line at pos.
  std::string_view eol = TextEOL(text);
  std::string block;
  // At the end of a text whose last line is unfinished, that line is ended first: inserting "new"
  // into "a" at 1 gives "a\nnew\n".
  if (pos == text.size() && !text.empty() && text.back() != '\n') block.append(eol);
  for (const std::string& l : lines) {
    block.append(l);
    block.append(eol);
  }
  return block;
}
}  // namespace

std::string TextInsertLines(std::string_view text, std::size_t pos, const std::vector<std::string>& lines) {
  return TextSplice(text, pos, pos, InsertedLines(text, pos, lines));
}

std::string TextAppendBlock(std::string_view text, const std::vector<std::string>& lines) {
  // One copy of the text, with room for what is appended.
  std::size_t room = 6;  // line endings: the text's last, a blank line and its own
  for (const std::string& l : lines) room += l.size() + 2;
  std::string out;
  out.reserve(text.size() + room);
  out.assign(text);
  std::vector<std::string> block;
  // Empty text gets neither a line ending nor a blank separator.
  if (!out.empty()) {
    if (out.back() != '\n') out.append(TextEOL(text));
    // The empty entry becomes the blank line that separates the new block.
    if (!EndsWithBlankLine(out)) block.emplace_back();
  }
  block.insert(block.end(), lines.begin(), lines.end());
  // out now ends with a line feed, so InsertedLines adds no extra ending before the block.
  out.append(InsertedLines(out, out.size(), block));
  return out;
}

std::string TextRemoveBlock(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view before = text.substr(0, start);
  std::string_view after = text.substr(end);
  // A cut at the top of the file or just after a blank line also drops one following line ending,
  // so no blank line is left at the top and no two blank lines pile up. For "[a]\n\n[b]\n" cut
  // over [0, 4), after is "\n[b]\n" and the result is "[b]\n".
  if (start == 0 || EndsWithBlankLine(before)) {
    if (after.starts_with("\n")) {
      after.remove_prefix(1);
    } else if (after.starts_with("\r\n")) {
      after.remove_prefix(2);
    }
  }
  // One copy of the text, made in room for all of it.
  std::string out;
  // The reserve is the exact size of the result.
  out.reserve(before.size() + after.size());
  out.assign(before);
  out.append(after);
  return out;
}

base::Error CheckSingleLine(std::string_view value) {
  // A carriage return alone is refused as well as a line feed.
  if (value.find_first_of("\r\n") != std::string_view::npos) return base::Errorf("the value contains a line break");
  return {};
}

}  // namespace tav::mergefile
