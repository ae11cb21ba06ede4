// The process environment and the user's directories.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace tav::platform {

// The value of an environment variable; empty when it is not set.
std::string Getenv(const std::string& name);
// The value of an environment variable, or nothing when it is not set (an
// empty value is set).
std::optional<std::string> LookupEnv(const std::string& name);
// The user's home directory: $HOME, else the password database entry of the
// current user; the error "$HOME is not defined" when neither gives one.
base::Result<std::string> UserHomeDir();
// The directory for temporary files: $TMPDIR, else /tmp.
std::string TempDir();
// The working directory, absolute. A failure (the directory was removed)
// reads as the system's reason alone, "No such file or directory".
base::Result<std::string> Getwd();

}  // namespace tav::platform
