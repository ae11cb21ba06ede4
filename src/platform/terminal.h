// Facts about the terminal behind a file descriptor.
#pragma once

namespace tav::platform {

// Whether fd is a terminal.
bool IsTerminal(int fd);
// The width in columns of the terminal behind fd; 0 when it cannot be read.
int TerminalWidth(int fd);

}  // namespace tav::platform
