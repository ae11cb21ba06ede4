// Text cleaning for everything that may quote a request or an answer: the
// debug dump's sensitive headers and RedactText for free text.
#pragma once

#include <string>
#include <string_view>

namespace tav::httpx {

// Replaces, case-insensitively, the value of a downloadToken query
// parameter and the rest of the line after a credential header written as
// text (authorization, proxy-authorization, set-cookie, cookie) by
// "[REDACTED]".
std::string RedactText(std::string_view text);

// Whether the dump shows "[REDACTED]" instead of the header's values.
bool SensitiveHeader(std::string_view name);

}  // namespace tav::httpx
