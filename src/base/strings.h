// Small text helpers used everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::base {

// ASCII white space as Go's strings.TrimSpace sees it (plus the Unicode
// spaces U+0085, U+00A0 and the others of unicode.IsSpace).
std::string_view TrimSpace(std::string_view s);
// TrimSpace at the end of s only.
std::string_view TrimRightSpace(std::string_view s);
// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpace(char32_t r);

// Control characters. Each check names its rule; a caller whose text has a
// rule of its own (a format's, a protocol's) keeps that rule beside it.
//
// A control character as Go's unicode.IsControl sees it: C0 (U+0000 to
// U+001F), DEL (U+007F) and C1 (U+0080 to U+009F).
bool IsControl(char32_t r);
// s, read as UTF-8, holds a control character (IsControl). An invalid byte
// is not one, so C1 counts only as the two bytes C2 80 to C2 9F.
bool HasControl(std::string_view s);
// s, read as UTF-8, holds a control character (IsControl) or white space
// (IsSpace): what cannot be a token, a server address or a module path.
bool HasControlOrSpace(std::string_view s);
std::string ToLower(std::string_view s);                 // ASCII letters only
std::string ToUpper(std::string_view s);                 // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case folding
// A switch's value as Go's strconv.ParseBool reads it: "1", "t", "T",
// "TRUE", "true" and "True" are true, "0", "f", "F", "FALSE", "false" and
// "False" false; nullopt for any other text, which each caller words itself.
std::optional<bool> ParseBool(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// s as one POSIX shell word, always single-quoted: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s);
// The text with & ' < > " written as HTML character references, for an
// attribute value or element text.
std::string EscapeHTML(std::string_view s);
// The one filter for text from outside that reaches a terminal: every
// control character (below 32, 127, and the C1 range U+0080 to U+009F, such
// as the 8-bit CSI) becomes a space, and every byte that is not part of valid
// UTF-8 becomes U+FFFD, so no escape sequence can be formed from the text.
std::string StripControl(std::string_view s);
// Appends StripControl(s) to out, without a text of its own between.
void AppendStripControl(std::string& out, std::string_view s);
// Writes StripControl(s) at out, which has room for 3 * s.size() bytes (an
// invalid byte becomes the three of U+FFFD), and answers the end of it; no
// byte outside s is read.
char* PutStripControl(char* out, std::string_view s);
// StripControl, but line feeds and tabs are kept (multi-line text).
std::string StripControlKeepLines(std::string_view s);

}  // namespace tav::base
