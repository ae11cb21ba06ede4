#include "api/policyform.h"

namespace tav::api {

CleanupPolicyForm FormOf(const CleanupPolicy& p) {
  return {.Enabled = p.Enabled,
          .Cadence = p.Cadence,
          .KeepLastN = p.KeepLastN,
          .KeepDays = p.KeepDays,
          .NameRegex = p.NameRegex,
          .NameRegexKeep = p.NameRegexKeep};
}

}  // namespace tav::api
