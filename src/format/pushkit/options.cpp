/*
 * Reads a subcommand's flags from the name-to-value options map, looking up each name exactly as
 * given.
 */
#include "format/pushkit/options.h"

#include "base/strings.h"
#include "errs/errs.h"

namespace tav::pushkit {

base::Result<bool> BoolOption(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return false;
  // A value ParseBool rejects, including an empty one, becomes a usage error rather than false.
  if (auto v = base::ParseBool(it->second)) return *v;
  return errs::Usagef("--%s takes true or false, got %q", name, it->second);
}

std::string StringOption(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace tav::pushkit
