// The steps of the Docker pull that the tests look at one by one.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tav::docker {

// (image name, reference) of "team/app[:tag|@digest]" and --version; the
// reference is "latest" when neither names one. Usage errors.
base::Result<std::pair<std::string, std::string>> splitImageRef(const std::string& name, const std::string& version);
// "team_app-1.0", "team_app-sha256-0123456789ab".
std::string layoutName(const std::string& image, const std::string& reference);
// Moves a finished layout into place; an old one there survives a failure.
base::Error replaceDir(const std::string& staging, const std::string& dest);

}  // namespace tav::docker
