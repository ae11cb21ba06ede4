// `tav docker cleanup`: the cleanup policy of a Docker repository (old tags
// deleted on a schedule) and the removal of untagged manifests and unused
// layers. The format group `docker` receives the group as a subcommand.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::dockercmd {

std::unique_ptr<command::Command> NewCleanup(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::dockercmd
