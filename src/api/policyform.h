// The form that changes a Docker cleanup policy or a retention policy, filled
// from the policy the server has: a change that names a few fields lays them
// over this form, so every field it does not name keeps its value.
#pragma once

#include <optional>
#include <string_view>

#include "api/records.h"

namespace tav::api {

CleanupPolicyForm FormOf(const CleanupPolicy& policy);
// The rules alone: whether the policy is on is not part of the form.
RetentionPolicyForm FormOf(const RetentionPolicy& policy);

// The server's cadence for a name a user typed: daily, weekly, biweekly,
// monthly or quarterly in any letter case (blanks are not trimmed); none for
// any other text.
std::optional<CleanupCadence> CadenceOf(std::string_view name);

}  // namespace tav::api
