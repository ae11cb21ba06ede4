/*
 * Gathers the options auth::RegistryToken needs from the Factory's services and leaves the choice
 * of token to it.
 */
#include "cmdutil/registrytoken.h"

#include "platform/env.h"
#include "secrets/store.h"

namespace tav::cmdutil {

base::Result<auth::Token> RegistryToken(Factory& f, const base::Context& ctx, const config::Resolved& profile) {
  auto store = f.Secrets();
  if (!store.ok()) return store.error();
  auto ios = f.IOStreams();
  // Copied into the Register callback so that each secret text the token lookup reports is
  // registered for redaction in later output.
  auto redactor = ios->Redactor;
  auth::RegistryTokenOptions opts;
  opts.Host = profile.Host();
  opts.APIURL = profile.APIURL;
  opts.FallbackHosts = f.FallbackHosts(profile.Host(), profile.APIURL);
  opts.Env = [](const std::string& name) { return platform::LookupEnv(name); };
  opts.Store = *store;
  opts.Register = [redactor](std::string_view text) { redactor->Register(text); };
  opts.Warn = ios->ErrOut;
  opts.Now = f.Now;
  return auth::RegistryToken(ctx, std::move(opts));
}

}  // namespace tav::cmdutil
