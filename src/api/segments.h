// Route segments: every request path built from user input goes through
// JoinPath, which checks each segment and escapes it, so that no repository,
// owner, package, id or file name can leave its place in a route. The
// panels count path traversal as an attack and block the sender, so a
// traversal is refused here, before anything is sent.
//
//   auto path = api::JoinPath({"api", "repos", owner, repo});   // "/api/repos/acme/my%20repo"
//   if (!path.ok()) return path.error();                         // a usage error
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tav::api {

// "/" and each segment escaped as one URL path segment, in order; the empty
// text for no segments. The first refused segment's usage error otherwise.
base::Result<std::string> JoinPath(const std::vector<std::string>& segments);

// A usage error for an empty segment, ".", a NUL byte or a ".." part (also
// with "\" as separator and after one percent decoding); none otherwise.
base::Error CheckSegment(std::string_view segment);

// A usage error for an owner that is empty, that the profile rules refuse,
// or that is not a safe segment; none otherwise.
base::Error CheckOwner(std::string_view owner);

// The scan id from the Location header of a started scan (".../scans/{id}").
base::Result<std::string> ScanIDFromLocation(std::string_view location);

// The deploy-token id from the Location header of a created or rotated
// deploy token (".../deploy-tokens/{id}"); empty when it names none.
std::string DeployTokenIDFromLocation(std::string_view location);

}  // namespace tav::api
