// Durations as text, in Go's forms: "0s", "500ms", "731.2ms", "45s", "1.5s",
// "1m0s", "1h30m0s"; parsed from "90s", "10m", "1h30m", "1.5h", "-2s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tav::base {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
// Reads a duration; an empty text, a missing unit or an overflow is an error
// whose text is Go's (`time: invalid duration "x"`).
Result<Duration> ParseDuration(std::string_view s);

}  // namespace tav::base
