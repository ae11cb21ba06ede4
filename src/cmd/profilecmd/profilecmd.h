// `tav profile`: list, select, add and remove the host profiles of
// hosts.yml, and check the connection of the current one (doctor).
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::profilecmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::profilecmd
