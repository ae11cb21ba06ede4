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

RetentionPolicyForm FormOf(const RetentionPolicy& p) {
  return {.Cadence = p.Cadence,
          .PackageRegex = p.PackageRegex,
          .KeepVersionRegex = p.KeepVersionRegex,
          .KeepLastN = p.KeepLastN,
          .KeepDays = p.KeepDays,
          .PrereleaseOnly = p.PrereleaseOnly};
}

}  // namespace tav::api
