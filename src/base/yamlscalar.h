// How YAML reads a plain scalar, decided by scanning the text once (no
// backtracking matcher: these texts come from files and servers). One rule
// for every YAML the program writes, its own files and --output yaml alike:
// a text is written plain only when a YAML 1.1 or 1.2 reader reads it back as
// the same text.
//
//   if (base::yaml::NeedsQuotes(text)) AppendDoubleQuoted(out, text); else out += text;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace tav::base::yaml {

// "", "~", "null", "Null", "NULL".
bool IsNullWord(std::string_view s);
// The boolean words of YAML 1.2 and the older 1.1 forms (y, yes, on, ...).
std::optional<bool> BoolWord(std::string_view s);
// Integers in every base, with underscores and sexagesimal forms.
bool IsIntText(std::string_view s);
// Floats, sexagesimal floats, .inf and .nan.
bool IsFloatText(std::string_view s);
// A date (2006-1-2) alone or followed by T, t, a blank or a tab and anything
// on the same line.
bool IsTimestampText(std::string_view s);

// The tag a plain scalar resolves to: "!!null", "!!bool", "!!int",
// "!!float", "!!timestamp" or "!!str".
std::string_view PlainTag(std::string_view s);

// Whether a text written plain would read back as something other than that
// text (null, a boolean, a number, a timestamp, a merge or value key).
bool ResolvesToNonString(std::string_view s);

// Whether the text may stand as a plain scalar in block context at all
// (no leading indicator, no ": " or " #", no control characters, valid UTF-8).
bool PlainSyntaxOK(std::string_view s);

// The one quoting rule: !PlainSyntaxOK(s) || ResolvesToNonString(s), with a
// quick answer for the plain words most keys and texts are.
bool NeedsQuotes(std::string_view s);

// Whether a character must be escaped inside a double-quoted scalar.
bool MustEscape(char32_t r);
// s as a double-quoted scalar with YAML escapes; invalid UTF-8 becomes U+FFFD.
void AppendDoubleQuoted(std::string& out, std::string_view s);

// A YAML timestamp: 2006-1-2, or 2006-1-2T15:4:5[.frac][Z|±hh[:mm]] (t or a
// blank in place of T, blanks before the zone); no zone means UTC.
std::optional<Time> ParseTimestamp(std::string_view s);

}  // namespace tav::base::yaml
