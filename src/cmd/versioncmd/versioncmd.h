// `tav version`: the build facts of the running program.
#pragma once

#include <functional>
#include <memory>

#include "build/build.h"
#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::versioncmd {

// source gives the build facts; absent means build::Current.
std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory,
                                      std::function<build::Info()> source = {});

}  // namespace tav::versioncmd
