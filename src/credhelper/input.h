// What the helper reads: standard input with a cap and a deadline, and the
// server URL Docker sends, matched against a profile's registry URL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tav::credhelper {

// At most this much of standard input is read.
inline constexpr std::size_t kMaxInput = 65536;
// A longer server URL is never matched.
inline constexpr std::size_t kMaxServerURL = 512;

// Standard input up to its end, at most kMaxInput bytes (the rest is left
// unread). The context's end gives "reading the input: %w"; a failed read
// "reading the input failed". in < 0 reads nothing.
base::Result<std::string> ReadInput(const base::Context& ctx, int in);

// Whether a registry URL (a profile's) answers for a server URL as Docker
// sends it: the same host name without regard to case and the same
// effective port; a server URL without "://" takes the registry's scheme; a
// path other than "/" or user information never matches.
bool Matches(std::string_view registry_url, std::string_view server_url);

// Whether a server URL is looked at all: not longer than kMaxServerURL, no
// control character and no white space.
bool Admissible(std::string_view server_url);

// The text with every run of white space folded into one space, trimmed.
std::string OneLine(std::string_view text);

}  // namespace tav::credhelper
