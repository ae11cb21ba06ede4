// Broken pipes as errors: a write to a pipe whose reader has gone fails
// with EPIPE instead of ending the process.
#pragma once

namespace tav::platform {

// Ignores SIGPIPE for the rest of the process.
void IgnoreBrokenPipes();

}  // namespace tav::platform
