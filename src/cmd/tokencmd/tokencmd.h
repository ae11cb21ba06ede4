// `tav token`: personal access tokens of the signed-in user and, with
// --repo, the deploy tokens of one repository. A new secret is shown once,
// on standard output, and only when asked for.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::tokencmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::tokencmd
