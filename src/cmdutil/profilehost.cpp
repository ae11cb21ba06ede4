#include "cmdutil/profilehost.h"

#include "base/format.h"

namespace tav::cmdutil {

base::Result<std::string> ProfileHost(Factory& f) {
  auto profile = f.Profile();
  if (!profile.ok()) return profile.error();
  return *profile ? (*profile)->Host() : std::string();
}

base::Error ConfirmOnHost(Factory& f, const char* question, const std::string& repo) {
  auto host = ProfileHost(f);
  if (!host.ok()) return host.error();
  return f.Confirm(base::Sprintf(question, repo, *host));
}

}  // namespace tav::cmdutil
