// `tav api <endpoint>`: a signed request to the panel API of the profile.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::apicmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::apicmd
