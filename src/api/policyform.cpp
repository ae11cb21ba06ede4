/*
 * Copies a server policy into the form sent to change it, so that fields a change leaves unnamed
 * keep their server values. It also turns a typed cadence name into the server's spelling.
 */
#include "api/policyform.h"

#include "base/strings.h"

namespace tav::api {

// LastRunAt and NextRunAt are run records of the server and are not copied into the form.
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

// Matching ignores case, and the result is the constant's own spelling, so "mOnThLy" yields
// "MONTHLY".
std::optional<CleanupCadence> CadenceOf(std::string_view name) {
  static constexpr std::string_view kCadences[] = {kCadenceDaily, kCadenceWeekly, kCadenceBiweekly, kCadenceMonthly,
                                                   kCadenceQuarterly};
  for (std::string_view cadence : kCadences) {
    if (base::EqualFold(name, cadence)) return CleanupCadence(cadence);
  }
  return std::nullopt;
}

}  // namespace tav::api
