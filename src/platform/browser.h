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
//
// The address itself is handed over, never a local file that leads to it:
// a browser confined as a snap can read neither the user's runtime
// directory nor another program's /tmp, and a desktop may open .html files
// in an editor. The address is on a command line then, which every local
// user can read; whatever it grants must be bound to this user in another
// way (the sign-in's listener takes only this user's connections).
base::Error OpenURL(const base::Context& ctx, const std::string& url);

}  // namespace tav::platform
