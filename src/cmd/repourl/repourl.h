// The address of a repository on the repository host, shared by push and
// download: the registry URL of the profile, the owner on Tavrin Cloud, and
// the repository, each an escaped path segment.
#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"

namespace tav::repourl {

// Usage errors for a missing or refused --repo, a Tavrin Cloud profile
// without an owner and a refused segment; a plain error for a registry URL
// without a host. what is "upload to" or "download from".
base::Error CheckRepoFlag(const std::string& repo, const std::string& what);
base::Result<std::string> RepositoryURL(const std::string& repo, const config::Resolved& profile);

// The usage error for "no host is selected".
base::Error NoHost();

}  // namespace tav::repourl
