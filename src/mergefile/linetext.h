// Small pure functions the line-oriented drivers (INI, npmrc, TOML, YAML)
// share to splice whole lines into a file without re-printing it, so that
// comments, blank lines, order, indentation and line endings survive.
// Positions are byte offsets; ranges are half-open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tav::mergefile {

// The line without the run of carriage returns and line feeds at its end.
std::string_view IniContent(std::string_view line);
// "\r\n" when the first line feed follows a carriage return, else "\n".
std::string_view TextEOL(std::string_view text);
// Just after the last line feed before pos; 0 when none.
std::size_t TextLineStart(std::string_view text, std::size_t pos);
// Just after the first line feed at or after pos; the text's length when none.
std::size_t TextLineEnd(std::string_view text, std::size_t pos);
// The leading blanks and tabs of a line.
std::string_view TextIndent(std::string_view line);
// text[:start] + replacement + text[end:].
std::string TextSplice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement);
// Inserts whole lines at a line start (or the end), each ended with the
// file's line ending; an unfinished last line is ended first.
std::string TextInsertLines(std::string_view text, std::size_t pos, const std::vector<std::string>& lines);
// Appends lines at the end, after one blank line unless the text is empty or
// already ends with a blank line.
std::string TextAppendBlock(std::string_view text, const std::vector<std::string>& lines);
// Cuts a range of whole lines, and one following line ending when the cut
// began the text or followed a blank line.
std::string TextRemoveBlock(std::string_view text, std::size_t start, std::size_t end);
// "the value contains a line break" for a carriage return or line feed.
base::Error CheckSingleLine(std::string_view value);

}  // namespace tav::mergefile
