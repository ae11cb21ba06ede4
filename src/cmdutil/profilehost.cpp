/*
 * Maps the Factory's current profile to a host name for confirmation prompts, and turns a
 * missing-host error into a usage error.
 */
#include "cmdutil/profilehost.h"

#include "base/format.h"
#include "config/config.h"
#include "errs/errs.h"

namespace tav::cmdutil {

base::Result<std::string> ProfileHost(Factory& f) {
  auto profile = f.Profile();
  if (!profile.ok()) return profile.error();
  // A successful but null profile means none is selected, so the host is empty rather than an
  // error.
  return *profile ? (*profile)->Host() : std::string();
}

base::Error ConfirmOnHost(Factory& f, const char* question, const std::string& repo) {
  auto host = ProfileHost(f);
  if (!host.ok()) return host.error();
  return f.Confirm(base::Sprintf(question, repo, *host));
}

base::Error NoHostAsUsage(const base::Error& err, std::string_view how) {
  if (!base::Is(err, config::ErrNoHost)) return err;
  return errs::Usagef("no host is selected; %s (or add a profile with `tav profile add <host>`)", how);
}

}  // namespace tav::cmdutil
