// Quoting as Go's %q (strconv.Quote) does it: double quotes, the usual
// backslash escapes, \xNN for bytes that are not UTF-8, \u and \U for
// characters that are not printable. Messages compare these texts exactly.
#pragma once

#include <string>
#include <string_view>

namespace tav::base {

std::string Quote(std::string_view s);
// Like Quote, with every non-ASCII character escaped too.
std::string QuoteASCII(std::string_view s);
// Whether a character prints as itself in Quote.
bool IsPrint(char32_t r);

}  // namespace tav::base
