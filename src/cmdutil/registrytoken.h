// The token the selected profile may offer a repository host, from the
// Factory's services: auth::RegistryToken, the one decision that setup,
// push and download share with the credential helper.
//
//   auto token = cmdutil::RegistryToken(f, ctx, *profile);
//   if (base::Is(token.error(), auth::ErrSessionAtRegistry)) return errs::Usagef("... in this command's words");
#pragma once

#include "auth/registrycred.h"
#include "base/context.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "config/config.h"

namespace tav::cmdutil {

// auth::RegistryToken over the credential store, the profile's fallback
// hosts and the process environment; secrets go to the redactor and
// warnings to standard error.
base::Result<auth::Token> RegistryToken(Factory& f, const base::Context& ctx, const config::Resolved& profile);

}  // namespace tav::cmdutil
