// Facts about the terminal behind a file descriptor.
#pragma once

#include <functional>

#include "base/result.h"

namespace tav::platform {

// Whether fd is a terminal.
bool IsTerminal(int fd);
// The width in columns of the terminal behind fd; 0 when it cannot be read.
int TerminalWidth(int fd);
// Switches echo off on the terminal behind fd; the function given back
// restores the mode as it was (safe to call more than once).
base::Result<std::function<void()>> DisableEcho(int fd);

}  // namespace tav::platform
