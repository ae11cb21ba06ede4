// `tav package`: list, show and delete what a repository holds (packages,
// versions, Maven groups and artifacts, Docker images, tags and manifests,
// npm distribution tags and Helm chart tags) on either edition.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::packagecmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::packagecmd
