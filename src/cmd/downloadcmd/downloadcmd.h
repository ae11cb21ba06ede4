// `tav download <format> <name> --repo <name>`: one subcommand per format
// that can download.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"
#include "format/registry.h"

namespace tav::downloadcmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& f, const format::Registry& reg);

}  // namespace tav::downloadcmd
