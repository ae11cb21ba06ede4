#include "api/policyform.h"

namespace tav::api {

CleanupPolicyForm FormOf(const CleanupPolicy& policy) {
  CleanupPolicyForm form;
  form.Enabled = policy.Enabled;
  form.Cadence = policy.Cadence;
  form.KeepLastN = policy.KeepLastN;
  form.KeepDays = policy.KeepDays;
  form.NameRegex = policy.NameRegex;
  form.NameRegexKeep = policy.NameRegexKeep;
  return form;
}

RetentionPolicyForm FormOf(const RetentionPolicy& policy) {
  RetentionPolicyForm form;
  form.Cadence = policy.Cadence;
  form.PackageRegex = policy.PackageRegex;
  form.KeepVersionRegex = policy.KeepVersionRegex;
  form.KeepLastN = policy.KeepLastN;
  form.KeepDays = policy.KeepDays;
  form.PrereleaseOnly = policy.PrereleaseOnly;
  return form;
}

}  // namespace tav::api
