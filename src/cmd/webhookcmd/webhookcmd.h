// `tav webhook`: the webhooks of a repository on Tavrin Cloud, with the key
// that signs their deliveries shown once, when it is made.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::webhookcmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::webhookcmd
