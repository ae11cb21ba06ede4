// Readers of the token commands' flag values; each refusal is a usage error
// that says what to type.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"

namespace tav::tokencmd {

// The lifetime of --expires-in: "30d" (a signed day count) or a duration
// ("720h", "1h30m"); positive and at most 365 days. An empty text is not
// read here (no expiry is sent then).
base::Result<base::Duration> parseExpiry(const std::string& text);

// The scopes of a personal access token: "repo:read" without any value;
// values trimmed, "profile:read" dropped, duplicates dropped (first kept),
// "scan:read" kept though deprecated.
base::Result<std::vector<std::string>> patScopeList(const std::vector<std::string>& values);

// A --repo value: the repository name alone, a safe route segment.
base::Error repoArg(const std::string& repo);

// The trimmed --name: 1 to 80 characters (code points) of valid UTF-8.
base::Result<std::string> tokenName(const std::string& name);

}  // namespace tav::tokencmd
