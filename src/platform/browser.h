// Opening the desktop browser on an address.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tav::platform {

// Runs `xdg-open <url>` (an argument vector, no shell) with standard input
// and output on /dev/null and waits at most 10 seconds for it; a program
// that is still running then is stopped. "xdg-open: <cause>" on failure.
// The caller checks that url is an http(s) address.
base::Error OpenURL(const base::Context& ctx, const std::string& url);

}  // namespace tav::platform
