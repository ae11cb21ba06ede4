// The values of a push or download subcommand's own flags, as the format
// reads them from its request's Options.
//
//   std::string tag = pushkit::StringOption(req.Options, "tag");   // "" when not given
//   auto skip = pushkit::BoolOption(req.Options, "skip-checksum");
//   if (!skip.ok()) return skip.error();      // "--skip-checksum takes true or false, got \"yes\""
#pragma once

#include <map>
#include <string>

#include "base/result.h"

namespace tav::pushkit {

// A switch: false when the option is absent; otherwise one of the
// words Go's strconv.ParseBool takes ("1", "t", "T", "TRUE", "true",
// "True" and their false forms), else the usage error "--%s takes true or
// false, got %q".
base::Result<bool> BoolOption(const std::map<std::string, std::string>& options, const std::string& name);

// A text: its value, or "" when the option is absent.
std::string StringOption(const std::map<std::string, std::string>& options, const std::string& name);

}  // namespace tav::pushkit
