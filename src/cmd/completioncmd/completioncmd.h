// `tav completion <shell>`: prints the completion script of the whole
// command tree.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::completioncmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::completioncmd
