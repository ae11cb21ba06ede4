// The setup of Docker's own client: config.json gains a credHelpers entry
// for the profile's registry host, so Docker asks docker-credential-tavrin
// for the token on every request; with --embed-token the login is written
// into auths instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "format/format.h"

namespace tav::docker {

inline constexpr std::string_view kHelperProgram = "docker-credential-tavrin";

// What the planning takes from the system; absent members are the system's.
struct SetupHooks {
  // A program's path on PATH, or an error.
  std::function<base::Result<std::string>(const std::string&)> LookPath;
  // A file's bytes; nothing when it does not exist.
  std::function<base::Result<std::optional<std::string>>(const std::string&)> ReadFile;
  // An environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  // The working directory (for a relative DOCKER_CONFIG).
  std::function<base::Result<std::string>()> Getwd;
};

// The plan of `tav docker setup`. The file is the one Docker reads:
// $DOCKER_CONFIG/config.json when DOCKER_CONFIG is set and not empty, else
// the request's File (~/.docker/config.json).
base::Result<format::SetupPlan> planSetup(const format::SetupRequest& req, const SetupHooks& hooks);

// Whether the JSON text has auths[host] (the host exactly as given).
bool hasAuthsEntry(std::string_view text, const std::string& host);

}  // namespace tav::docker
