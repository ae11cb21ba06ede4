/*
 * Sets SIGPIPE to ignored for the whole process, so a failed pipe write returns EPIPE.
 */
#include "platform/pipes.h"

#include <csignal>

namespace tav::platform {

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tav::platform
