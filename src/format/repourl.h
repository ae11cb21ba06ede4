// The repository URL: where a repository lives on the registry host. The
// client files that setup writes name it, and uploads and downloads append
// their routes to it as it is, so it is built here alone.
//
//   auto url = format::RepositoryURL(profile.RegistryURL, "acme", "my libs");
//   // "https://r.example/acme/my%20libs"
#pragma once

#include <string>

#include "base/result.h"

namespace tav::format {

// The registry URL without its trailing "/", then the owner (when it is not
// empty) and the repository, each an escaped path segment. Refused: a
// segment that api::JoinPath refuses (its usage error). The registry URL is
// the profile's, which its check has kept free of a query and a fragment
// (the path would go astray under them); whether it has a host is the
// caller's to check, in its own words.
base::Result<std::string> RepositoryURL(const std::string& registry_url, const std::string& owner,
                                        const std::string& repo);

// RepositoryURL without the repository: the registry URL and the owner, for
// a text that names the repository by a placeholder of its own.
base::Result<std::string> OwnerURL(const std::string& registry_url, const std::string& owner);

}  // namespace tav::format
