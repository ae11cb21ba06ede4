// Tools of retention policies: show, preview and change the rules, turn a
// policy on or off, run it, and list its runs. A change never sends a policy
// made from the arguments alone: the current policy is read and the given
// rules are laid over it, so the rules not given keep their values.
#include "api/policyform.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

// --- shared with the Docker cleanup tools ------------------------------------------

base::Error badCadence(const std::string& given) {
  // Shared with the Docker cleanup tools so both name the same five cadences. The message quotes
  // the value exactly as given, with %q, so an empty or odd value still shows in the error.
  return errs::Usagef("invalid argument cadence: it must be daily, weekly, biweekly, monthly or quarterly, got %q",
                      given);
}

namespace {

// Appended to the descriptions of preview_retention and set_retention_policy, so both tools state
// the same rule of what a run deletes.
constexpr const char* kRuleExplanation =
    "A run considers the versions of the packages whose whole name matches package_regex (with prerelease_only, only "
    "prereleases and Maven SNAPSHOT builds), keeps the keep_last newest of each package and deletes any other that is "
    "older than keep_days and does not match keep_version_regex. A package never loses its last version.";

// The feature name passed to feature<> and confirmThen when the owner's backend is asked for its
// retention capability.
constexpr const char* kFeature = "retention policies";

// The rules a changing tool or a preview lays over the current policy.
struct retentionRules {
  std::string cadence;       // empty: keep
  std::string packageRegex;  // empty: keep
  // Optional, unlike packageRegex: a given empty string is a real value that clears the current
  // regex, while an absent one keeps it.
  std::optional<std::string> keepVersionRegex;
  // Each unset optional keeps the current policy's value; a set one replaces it, zero included.
  std::optional<int32_t> keepLast;
  std::optional<int32_t> keepDays;
  std::optional<bool> prereleaseOnly;

  // True only when no rule was given at all. A keep_version_regex given as an empty string still
  // counts as a rule, so clearing the regex alone is a change.
  bool empty() const {
    return cadence.empty() && packageRegex.empty() && !keepVersionRegex && !keepLast && !keepDays && !prereleaseOnly;
  }

  // Only the cadence is checked here. The ranges of keep_last and keep_days are not checked in
  // this method.
  base::Error check() const {
    if (!cadence.empty() && !api::CadenceOf(cadence)) return badCadence(cadence);
    return {};
  }

  // Dereferences the result of CadenceOf, so it relies on check() having accepted the cadence
  // first. overlaid() calls check() before apply().
  void apply(api::RetentionPolicyForm& form) const {
    if (!cadence.empty()) form.Cadence = *api::CadenceOf(cadence);
    if (!packageRegex.empty()) form.PackageRegex = packageRegex;
    if (keepVersionRegex) form.KeepVersionRegex = *keepVersionRegex;
    if (keepLast) form.KeepLastN = *keepLast;
    if (keepDays) form.KeepDays = *keepDays;
    if (prereleaseOnly) form.PrereleaseOnly = *prereleaseOnly;
  }
};

// A keep_version_regex that is present but not a string is ignored, as if it were not given. A
// failing int32Arg for keep_last or keep_days ends the call with that error, before any backend is
// reached.
base::Result<retentionRules> rulesOf(const json& args) {
  retentionRules r;
  r.cadence = strArg(args, "cadence");
  r.packageRegex = strArg(args, "package_regex");
  if (auto it = args.find("keep_version_regex"); it != args.end() && it->is_string()) {
    r.keepVersionRegex = it->get<std::string>();
  }
  auto keepLast = int32Arg(args, "keep_last");
  if (!keepLast.ok()) return keepLast.error();
  r.keepLast = *keepLast;
  auto keepDays = int32Arg(args, "keep_days");
  if (!keepDays.ok()) return keepDays.error();
  r.keepDays = *keepDays;
  r.prereleaseOnly = boolArg(args, "prerelease_only");
  return r;
}

// Shared by the argument lists of preview_retention and set_retention_policy, so both tools take
// the same rule arguments under the same names.
std::vector<ArgSpec> rulesArgs() {
  return {
      {"cadence", "string", false, "how often the policy runs: daily, weekly, biweekly, monthly or quarterly", true},
      {"package_regex", "string", false,
       "apply to the packages whose whole name matches this RE2 regular expression; empty keeps the current one", true},
      {"keep_version_regex", "string", false,
       "never delete the versions whose whole name matches this RE2 regular expression; an empty string clears it",
       true},
      {"keep_last", "integer", false, "always keep the newest N versions of each package, 1 to 1000"},
      {"keep_days", "integer", false, "delete only versions older than N days, 0 to 3650; 0 deletes by count alone"},
      {"prerelease_only", "boolean", false, "true deletes only prereleases and Maven SNAPSHOT builds"},
  };
}

// Output of get_retention_policy, set_retention_policy and set_retention_status. Every member is
// required; lastRunAt and nextRunAt may be null.
json policySchema() {
  return objectSchema({{"enabled", prop("boolean")},
                       {"cadence", prop("string")},
                       {"packageRegex", prop("string")},
                       {"keepVersionRegex", prop("string")},
                       {"keepLastN", prop("integer")},
                       {"keepDays", prop("integer")},
                       {"prereleaseOnly", prop("boolean")},
                       {"lastRunAt", nullableTime()},
                       {"nextRunAt", nullableTime()}},
                      {"enabled", "cadence", "packageRegex", "keepVersionRegex", "keepLastN", "keepDays",
                       "prereleaseOnly", "lastRunAt", "nextRunAt"});
}

// size is left out of a row's required members, in step with totalBytes counting only the versions
// whose size the format records.
json previewSchema() {
  json row = objectSchema({{"packageName", prop("string")},
                           {"version", prop("string")},
                           {"createdAt", prop("string")},
                           {"size", prop("integer")}},
                          {"packageName", "version", "createdAt"});
  json versions = listSchema(std::move(row));
  versions["description"] = "the versions, oldest first";
  return objectSchema({{"versionCount", prop("integer", "how many versions a run now would delete")},
                       {"totalBytes", prop("integer", "the bytes of those versions whose size the format records")},
                       {"versions", std::move(versions)}},
                      {"versionCount", "totalBytes", "versions"});
}

// errorMessage and finishedAt are the only members left out of the required list.
json runSchema() {
  return objectSchema({{"id", prop("string")},
                       {"manual", prop("boolean")},
                       {"status", prop("string")},
                       {"deletedVersions", prop("integer")},
                       {"failedVersions", prop("integer")},
                       {"freedBytes", prop("integer")},
                       {"errorMessage", prop("string")},
                       {"startedAt", prop("string")},
                       {"finishedAt", prop("string")}},
                      {"id", "manual", "status", "deletedVersions", "failedVersions", "freedBytes", "startedAt"});
}

// Resolves the retention capability of the backend of the owner the arguments name. Every tool
// here reaches the backend through this, or through confirmThen with the same kFeature.
base::Result<std::shared_ptr<api::RetentionBackend>> retention(const base::Context& ctx, const Deps& deps,
                                                               const json& args) {
  return feature<api::RetentionBackend>(ctx, deps, strArg(args, "owner"), kFeature, false);
}

// The policy of the repository the arguments name, with the rules laid over
// it, and the backend that serves it.
struct overlaidPolicy {
  std::shared_ptr<api::RetentionBackend> backend;
  std::string repo;
  api::RetentionPolicyForm form;
};

// Rules are checked first, so a bad cadence fails before any backend call. The current policy is
// then read, turned into a form and the given rules are laid over it. For example, a policy with
// keepLastN 10 and keepDays 30 plus keep_days 7 gives a form with keepLastN 10 and keepDays 7.
base::Result<overlaidPolicy> overlaid(const base::Context& ctx, const Deps& deps, const json& args,
                                      const retentionRules& rules) {
  if (base::Error err = rules.check()) return err;
  auto backend = retention(ctx, deps, args);
  if (!backend.ok()) return backend.error();
  // The form starts empty and is filled only after the current policy has been read.
  overlaidPolicy out{*backend, strArg(args, "repo"), {}};
  auto policy = out.backend->GetRetentionPolicy(ctx, out.repo);
  if (!policy.ok()) return policy.error();
  out.form = api::FormOf(*policy);
  rules.apply(out.form);
  return out;
}

// Returns the stored policy as read, with no rules laid over it.
base::Result<json> getRetentionPolicy(const Deps& deps, const base::Context& ctx, const json& args) {
  auto backend = retention(ctx, deps, args);
  if (!backend.ok()) return backend.error();
  auto policy = (*backend)->GetRetentionPolicy(ctx, strArg(args, "repo"));
  if (!policy.ok()) return policy.error();
  return recordJSON(*policy);
}

Tool getRetentionPolicyTool(const Deps& deps) {
  return {.name = "get_retention_policy",
          .title = "Show a retention policy",
          .description =
              "Show the retention policy of a repository: whether it is on, its rules, cadence, last and "
              "next run. A repository that never had one gets a disabled default policy. Docker "
              "repositories have a cleanup policy instead. Needs the manage permission on the "
              "repository.",
          .annotations = readOnly(),
          .args = {ownerArg(), repoArg()},
          .outputSchema = policySchema(),
          .handler = handlerOf(deps, getRetentionPolicy)};
}

// The limit and the rules are parsed before any backend call. versionCount and totalBytes are
// copied from the preview as returned, not recounted after cut. For example, 250 matching versions
// with a limit of 50 give versionCount 250 but only the 50 oldest rows, marked truncated.
base::Result<json> previewRetention(const Deps& deps, const base::Context& ctx, const json& args) {
  auto n = limitOf(args);
  if (!n.ok()) return n.error();
  auto rules = rulesOf(args);
  if (!rules.ok()) return rules.error();
  auto policy = overlaid(ctx, deps, args, *rules);
  if (!policy.ok()) return policy.error();
  auto preview = policy->backend->PreviewRetentionPolicy(ctx, policy->repo, policy->form);
  if (!preview.ok()) return preview.error();
  // Keeps the first n rows of the oldest-first list and reports whether any were dropped.
  auto [rows, truncated] = cut(std::move(preview->Versions), *n);
  json out = json::object();
  out["versionCount"] = preview->VersionCount;
  out["totalBytes"] = preview->TotalBytes;
  out["versions"] = listJSON(rowsJSON(rows), truncated);
  return out;
}

Tool previewRetentionTool(const Deps& deps) {
  // Arguments in the order owner, repo, the rule arguments, then limit.
  std::vector<ArgSpec> args = {ownerArg(), repoArg()};
  for (ArgSpec& a : rulesArgs()) args.push_back(std::move(a));
  args.push_back(limitArg());
  return {.name = "preview_retention",
          .title = "Preview a retention policy",
          .description = std::string("List the versions a run of the retention policy of a repository would delete "
                                     "if it started now, oldest first. Without rules it previews the policy's own; "
                                     "the rules given change them for this preview only. Nothing is deleted or "
                                     "saved, and the policy need not be on.") +
                         " " + kRuleExplanation,
          .annotations = readOnly(),
          .args = std::move(args),
          .outputSchema = previewSchema(),
          .handler = handlerOf(deps, previewRetention)};
}

// A bad limit fails before the backend is looked up. collectJSON then gathers at most n runs
// through pages sized by pagingFor.
base::Result<json> listRetentionRuns(const Deps& deps, const base::Context& ctx, const json& args) {
  auto n = limitOf(args);
  if (!n.ok()) return n.error();
  auto backend = retention(ctx, deps, args);
  if (!backend.ok()) return backend.error();
  return collectJSON((*backend)->ListRetentionRuns(ctx, strArg(args, "repo"), pagingFor(*n)), *n);
}

Tool listRetentionRunsTool(const Deps& deps) {
  return {.name = "list_retention_runs",
          .title = "List retention runs",
          .description =
              "List the runs of the retention policy of a repository, newest first: status (RUNNING, "
              "SUCCEEDED, PARTIAL, FAILED), whether a user started it, how many versions it deleted and "
              "how many bytes it freed.",
          .annotations = readOnly(),
          .args = {ownerArg(), repoArg(), limitArg()},
          .outputSchema = listSchema(runSchema()),
          .handler = handlerOf(deps, listRetentionRuns)};
}

// Refuses an empty set of rules before any backend call, so an unchanged policy is never sent.
// Otherwise the current policy with the rules laid over it is sent whole, and the record the
// backend returns is the output.
base::Result<json> setRetentionPolicy(const Deps& deps, const base::Context& ctx, const json& args) {
  auto rules = rulesOf(args);
  if (!rules.ok()) return rules.error();
  if (rules->empty()) {
    return errs::Usagef(
        "nothing to change; give cadence, package_regex, keep_version_regex, keep_last, keep_days or "
        "prerelease_only");
  }
  auto policy = overlaid(ctx, deps, args, *rules);
  if (!policy.ok()) return policy.error();
  auto updated = policy->backend->UpdateRetentionPolicy(ctx, policy->repo, policy->form);
  if (!updated.ok()) return updated.error();
  return recordJSON(*updated);
}

Tool setRetentionPolicyTool(const Deps& deps) {
  std::vector<ArgSpec> args = {ownerArg(), repoArg()};
  for (ArgSpec& a : rulesArgs()) args.push_back(std::move(a));
  return {.name = "set_retention_policy",
          .title = "Change a retention policy",
          .description = std::string("Change the rules of the retention policy of a repository; the rules not given "
                                     "keep theirs. The server takes rules only while the policy is on (400 "
                                     "retentionPolicyDisabled). It neither turns the policy on or off "
                                     "(set_retention_status does) nor starts a run: the rules apply from the next "
                                     "scheduled run. Call preview_retention first to see what they would delete.") +
                         " " + kRuleExplanation,
          .annotations = writeAnnotations(false, true),
          .args = std::move(args),
          .outputSchema = policySchema(),
          .handler = handlerOf(deps, setRetentionPolicy)};
}

// Reached through confirmThen once confirm has matched the repository. An enabled value that is
// missing or not read as a boolean falls back to false, which turns the policy off.
base::Result<json> setRetentionStatus(const base::Context& ctx, api::RetentionBackend& b, const confirmedCall& c) {
  auto policy = b.SetRetentionPolicyEnabled(ctx, c.repo, boolArg(c.args, "enabled").value_or(false));
  if (!policy.ok()) return policy.error();
  return recordJSON(*policy);
}

Tool setRetentionStatusTool(const Deps& deps) {
  return {.name = "set_retention_status",
          .title = "Turn a retention policy on or off",
          .description =
              "Turn the retention policy of a repository on or off. Turning it on makes a run due at once "
              "with the rules the policy has now, so call get_retention_policy and preview_retention "
              "first; the deleted versions cannot be restored. confirm must repeat repo.",
          .annotations = writeAnnotations(true, true),
          .args = {ownerArg(),
                   repoArg(),
                   {"enabled", "boolean", true,
                    "true turns the policy on: a run starts at once with its current rules and deletes the versions "
                    "they match; false turns it off"},
                   confirmArg("the repository name")},
          .outputSchema = policySchema(),
          .handler = confirmThen<api::RetentionBackend>(deps, "repo", kFeature, false, setRetentionStatus)};
}

// Returns as soon as the backend accepts the start. The outcome of the run is not awaited here and
// shows only in list_retention_runs.
base::Result<json> runRetention(const base::Context& ctx, api::RetentionBackend& b, const confirmedCall& c) {
  if (base::Error err = b.RunRetentionPolicy(ctx, c.repo)) return err;
  return changedJSON(c.repo, "retention run started");
}

Tool runRetentionTool(const Deps& deps) {
  return {.name = "run_retention",
          .title = "Run a retention policy now",
          .description =
              "Run the retention policy of a repository now: the versions its rules match are deleted, "
              "which cannot be undone. The policy must be on (400 retentionPolicyDisabled). The run goes "
              "on in the background; list_retention_runs shows its outcome. confirm must repeat repo.",
          .annotations = writeAnnotations(true, false),
          .args = {ownerArg(), repoArg(), confirmArg("the repository name")},
          .outputSchema = changedSchema(),
          .handler = confirmThen<api::RetentionBackend>(deps, "repo", kFeature, false, runRetention)};
}

}  // namespace

// Builds the six retention tools from their builder functions, all with the same deps.
std::vector<Tool> retentionTools(const Deps& deps) {
  return makeTools(deps, {getRetentionPolicyTool, previewRetentionTool, listRetentionRunsTool, setRetentionPolicyTool,
                          setRetentionStatusTool, runRetentionTool});
}

}  // namespace tav::mcpserver
