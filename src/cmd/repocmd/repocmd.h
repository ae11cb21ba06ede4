// `tav repo`: list, show, create, change and delete repositories on either
// edition through the panel API backend.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::repocmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::repocmd
