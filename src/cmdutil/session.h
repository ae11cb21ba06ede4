// The login session of the selected profile, built anew on every call from
// the Factory's services.
#pragma once

#include "auth/session.h"
#include "base/result.h"
#include "cmdutil/factory.h"

namespace tav::cmdutil {

// Resolved, Backend, Secrets and Store, in this order (the first error is
// returned), then a Session over them with the profile's fallback hosts,
// the process environment and the redactor.
base::Result<auth::Session> NewSession(Factory& f);

}  // namespace tav::cmdutil
