// tav update: report or install the newest release (or a named one) of tav
// and docker-credential-tavrin, verified, beside the running tav.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmdutil/factory.h"
#include "command/command.h"
#include "update/detect.h"
#include "update/install.h"

namespace tav::updatecmd {

// What the command takes from the system; replaceable in tests.
struct Deps {
  std::function<update::Host()> Host;
  std::function<std::string(const std::string&)> Getenv;
  std::string OS;
  std::string Arch;
  std::function<base::Result<std::string>(const std::string&)> LookPath;
  update::Runner Run;
};

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);
std::unique_ptr<command::Command> NewWith(const std::shared_ptr<cmdutil::Factory>& factory, Deps deps);

}  // namespace tav::updatecmd
