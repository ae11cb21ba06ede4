// The form that changes a Docker cleanup policy, filled from the policy the
// server has: a change that names a few fields lays them over this form, so
// every field it does not name keeps its value.
#pragma once

#include "api/records.h"

namespace tav::api {

CleanupPolicyForm FormOf(const CleanupPolicy& policy);

}  // namespace tav::api
