// `tav config get|set|list`: the seven settings a user may set by hand.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::configcmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::configcmd
