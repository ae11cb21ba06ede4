#include "format/pushkit/options.h"

#include "errs/errs.h"

namespace tav::pushkit {

base::Result<bool> BoolOption(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (it->second == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (it->second == f) return false;
  }
  return errs::Usagef("--%s takes true or false, got %q", name, it->second);
}

std::string StringOption(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace tav::pushkit
