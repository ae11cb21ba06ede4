/*
 * Assembles an auth::Session from the Factory's services, stopping at the first service that
 * fails.
 */
#include "cmdutil/session.h"

#include "platform/env.h"

namespace tav::cmdutil {

base::Result<auth::Session> NewSession(Factory& f) {
  auto profile = f.Resolved();
  if (!profile.ok()) return profile.error();
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  auto store = f.Secrets();
  if (!store.ok()) return store.error();
  auto cfg = f.Store();
  if (!cfg.ok()) return cfg.error();
  auth::Session s;
  s.Resolved = *profile;
  s.Backend = *backend;
  s.Store = *store;
  s.Config = *cfg;
  // Fallback hosts come from the resolved profile's host and API URL, the same pairing
  // RegistryToken uses.
  s.FallbackHosts = f.FallbackHosts(profile->Host(), profile->APIURL);
  s.Env = [](const std::string& name) { return platform::LookupEnv(name); };
  auto redactor = f.IOStreams()->Redactor;
  s.Register = [redactor](std::string_view text) { redactor->Register(text); };
  return s;
}

}  // namespace tav::cmdutil
