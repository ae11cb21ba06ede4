// The host a command names when it asks before a change ("Delete ... on
// registry.example?").
//
//   if (base::Error err = cmdutil::ConfirmOnHost(f, "Run the policy of %q on %s now?", repo)) return err;
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "cmdutil/factory.h"

namespace tav::cmdutil {

// The current profile's host; empty when no profile is selected.
base::Result<std::string> ProfileHost(Factory& f);

// Asks question, a format that takes the repository (%q) and then the host
// (%s), with repo and the current profile's host filled in.
base::Error ConfirmOnHost(Factory& f, const char* question, const std::string& repo);

}  // namespace tav::cmdutil
