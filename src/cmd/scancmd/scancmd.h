// `tav scan`: start vulnerability scans of a package version (or attach to
// the running one), wait for them, judge their findings against a
// threshold, and read scan results.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::scancmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

}  // namespace tav::scancmd
