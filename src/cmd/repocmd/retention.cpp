// `tav repo retention`: the retention policy of a repository on either
// edition: read it, change its rules, switch it on and off, preview what a
// run would delete, start a run and list past runs.
#include <array>
#include <utility>

#include "api/backend.h"
#include "api/paging/settings.h"
#include "api/policyform.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/repocmd/cells.h"
#include "cmd/repocmd/commands.h"
#include "cmdutil/args.h"
#include "cmdutil/capability.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "render/render.h"

namespace tav::repocmd {

using command::Command;

namespace {

// "-" for an absent or zero time, else the UTC date and time to the minute.
std::string minute(const std::optional<base::Time>& t) {
  // An absent time and a zero time both print as "-", so a policy that never ran shows a dash
  // rather than the zero date.
  if (!t || t->IsZero()) return "-";
  return base::FormatTableDateTime(*t);
}

// Returns a copy, unlike the view-returning orDash in repo.cpp. Each sits in its own anonymous
// namespace, so the two do not clash.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Spelled out so that table cells read "true" or "false" rather than 1 or 0.
std::string boolText(bool b) { return b ? "true" : "false"; }

// These names must match the flag names registered in ruleFlags::add. anyChanged consults only
// this list, so a flag registered there but missing here would not count as a change for set.
constexpr std::array<const char*, 6> kRuleFlags = {"cadence",   "package-regex", "keep-version-regex",
                                                   "keep-last", "keep-days",     "prerelease-only"};

// The six rule flags shared by set and preview.
struct ruleFlags {
  // The zero defaults below never reach the form unless the flag was given. apply copies a field
  // only when cmd.Changed reports its flag.
  std::string cadence;
  std::string packageRegex;
  std::string keepVersionRegex;
  // An explicit --keep-last 0 is still applied, because apply asks Changed and not whether the
  // value is non-zero.
  int keepLast = 0;
  int keepDays = 0;
  bool prereleaseOnly = false;

  // Binds the six flags to this struct's fields by pointer. The struct must therefore outlive the
  // command, which is why set and preview hold it in a shared_ptr captured by Run.
  void add(Command& cmd) {
    auto& fs = cmd.Flags();
    fs.StringVar(&cadence, "cadence", "", "How often the policy runs: daily, weekly, biweekly, monthly or quarterly");
    fs.StringVar(&packageRegex, "package-regex", "",
                 "Apply to the packages whose whole name matches this regular expression");
    fs.StringVar(&keepVersionRegex, "keep-version-regex", "",
                 "Never delete the versions whose whole name matches this regular expression (empty keeps none)");
    fs.IntVar(&keepLast, "keep-last", 0, "Always keep the newest N versions of each package (1 to 1000)");
    fs.IntVar(&keepDays, "keep-days", 0,
              "Delete only versions older than N days (0 to 3650; 0 deletes by count alone)");
    fs.BoolVar(&prereleaseOnly, "prerelease-only", false, "Delete only prereleases and Maven SNAPSHOT builds");
  }

  // The policy's rules with the flags given on the command line laid over them.
  base::Result<api::RetentionPolicyForm> apply(Command& cmd, const api::RetentionPolicy& policy) const {
    // Starts from the server's current rules, so every flag not given keeps its stored value in
    // the form.
    api::RetentionPolicyForm form = api::FormOf(policy);
    if (cmd.Changed("cadence")) {
      // CadenceOf returns an empty optional for text it does not know, e.g. "hourly", and that
      // becomes the usage error below.
      auto value = api::CadenceOf(cadence);
      if (!value) {
        return errs::Usagef("--cadence must be daily, weekly, biweekly, monthly or quarterly, got %q", cadence);
      }
      form.Cadence = *value;
    }
    if (cmd.Changed("package-regex")) {
      // An explicitly empty --package-regex is refused. Leaving the flag out keeps the policy's
      // pattern instead.
      if (packageRegex.empty()) return errs::Usagef("--package-regex cannot be empty; use .* for every package");
      form.PackageRegex = packageRegex;
    }
    // Unlike package-regex, this one may be set to empty, which keeps no versions by pattern.
    if (cmd.Changed("keep-version-regex")) form.KeepVersionRegex = keepVersionRegex;
    if (cmd.Changed("keep-last")) form.KeepLastN = keepLast;
    if (cmd.Changed("keep-days")) form.KeepDays = keepDays;
    if (cmd.Changed("prerelease-only")) form.PrereleaseOnly = prereleaseOnly;
    // Nothing is sent from here; the caller decides whether the form is saved or only previewed.
    return form;
  }
};

// True as soon as any rule flag was given, even when its value equals the stored one. Set then
// still sends an update.
bool anyChanged(Command& cmd) {
  for (const char* name : kRuleFlags) {
    if (cmd.Changed(name)) return true;
  }
  return false;
}

// Asks the factory's backend for its retention interface. Every subcommand calls this before any
// request and returns its error unchanged.
base::Result<std::shared_ptr<api::RetentionBackend>> retentionBackend(cmdutil::Factory& f) {
  return cmdutil::BackendCapability<api::RetentionBackend>(f, "retention policy");
}

// Shared by get, set, enable and disable, so each prints the policy in the same nine columns.
std::vector<render::Column<api::RetentionPolicy>> policyCols() {
  using P = api::RetentionPolicy;
  return {
      {"ENABLED", [](const P& p) { return boolText(p.Enabled); }},
      {"CADENCE", [](const P& p) { return base::ToLower(p.Cadence); }},
      {"PACKAGES MATCHING", [](const P& p) { return orDash(p.PackageRegex); }},
      {"KEEP LAST", [](const P& p) { return std::to_string(p.KeepLastN); }},
      {"KEEP DAYS", [](const P& p) { return std::to_string(p.KeepDays); }},
      {"KEEP VERSIONS MATCHING", [](const P& p) { return orDash(p.KeepVersionRegex); }},
      {"PRERELEASE ONLY", [](const P& p) { return boolText(p.PrereleaseOnly); }},
      {"LAST RUN", [](const P& p) { return minute(p.LastRunAt); }},
      {"NEXT RUN", [](const P& p) { return minute(p.NextRunAt); }},
  };
}

// One row per version that a run would delete.
std::vector<render::Column<api::RetentionPreviewVersion>> previewCols() {
  using V = api::RetentionPreviewVersion;
  return {
      {"PACKAGE", [](const V& v) { return v.PackageName; }},
      {"VERSION", [](const V& v) { return v.Version; }},
      {"CREATED", [](const V& v) { return day(v.CreatedAt); }},
      {"SIZE", [](const V& v) { return v.Size ? humanSize(*v.Size) : std::string("-"); }},
  };
}

// One row per past run, in the order the backend yields them.
std::vector<render::Column<api::RetentionRun>> runCols() {
  using R = api::RetentionRun;
  return {
      {"ID", [](const R& r) { return r.ID; }},
      {"STARTED", [](const R& r) { return minute(r.StartedAt); }},
      {"STATUS", [](const R& r) { return base::ToLower(r.Status); }},
      {"TRIGGER", [](const R& r) { return std::string(r.Manual ? "manual" : "schedule"); }},
      {"DELETED", [](const R& r) { return std::to_string(r.DeletedVersions); }},
      {"FAILED", [](const R& r) { return std::to_string(r.FailedVersions); }},
      {"FREED", [](const R& r) { return humanSize(r.FreedBytes); }},
      {"ERROR", [](const R& r) { return orDash(r.ErrorMessage); }},
  };
}

// Appended to the help text of both set and preview, so the two describe the rules identically.
const char* const kRules =
    "A run considers the versions of the packages whose whole name matches --package-regex\n"
    "(with --prerelease-only, only prereleases and Maven SNAPSHOT builds). Of those it keeps\n"
    "the --keep-last newest of each package and deletes any other that is older than\n"
    "--keep-days and does not match --keep-version-regex. A package never loses its last\n"
    "version, and an npm version that a dist-tag points to is kept. Patterns are RE2\n"
    "regular expressions.";

// A read-only command: one GET, printed with policyCols.
std::unique_ptr<Command> newRetentionGet(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "get <repo>";
  cmd->Short = "Show the retention policy of a repository";
  cmd->Long =
      "Show the retention policy of a repository. A repository that never had a policy gets a\n"
      "disabled default policy on the first read; nothing is deleted until it is enabled.\n"
      "\n"
      "--output json prints the API fields: enabled, cadence, packageRegex, keepVersionRegex,\n"
      "keepLastN, keepDays, prereleaseOnly, lastRunAt, nextRunAt.";
  cmd->Args = cmdutil::ExactArgs(1);
  // The renderer is built before the backend, then one request is made for the repository named in
  // args[0].
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    auto policy = (*backend)->GetRetentionPolicy(c.Context(), args[0]);
    if (!policy.ok()) return policy.error();
    return render::PrintItem(c.Context(), *r, *policy, policyCols());
  };
  return cmd;
}

// Changes only the rules given on the command line and prints the policy the server returns.
std::unique_ptr<Command> newRetentionSet(const std::shared_ptr<cmdutil::Factory>& f) {
  // Shared by the flag bindings made in add and by the Run lambda.
  auto rules = std::make_shared<ruleFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "set <repo>";
  cmd->Short = "Change the rules of the retention policy of a repository";
  cmd->Long = std::string(
                  "Change the rules of the retention policy of a repository. Only the flags given change.\n"
                  "The server takes rules only for an enabled policy (400 retentionPolicyDisabled), so run\n"
                  "`tav repo retention enable` first. The change applies from the next run on;\n"
                  "`tav repo retention preview` shows what the rules would delete.\n"
                  "\n") +
              kRules;
  cmd->Args = cmdutil::ExactArgs(1);
  rules->add(*cmd);
  cmd->Run = [f, rules](Command& c, const std::vector<std::string>& args) -> base::Error {
    // Checked before anything is built, so `set` with no rule flags fails without any request.
    if (!anyChanged(c)) {
      return errs::Usagef(
          "nothing to change; pass --cadence, --package-regex, --keep-version-regex, --keep-last, --keep-days or "
          "--prerelease-only");
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    // Read, modify, write: the current policy is fetched so that apply can keep every rule not
    // given on the command line.
    auto policy = (*backend)->GetRetentionPolicy(c.Context(), args[0]);
    if (!policy.ok()) return policy.error();
    auto form = rules->apply(c, *policy);
    if (!form.ok()) return form.error();
    // The printed policy is the one the update returns, not the local form.
    auto updated = (*backend)->UpdateRetentionPolicy(c.Context(), args[0], *form);
    if (!updated.ok()) return updated.error();
    return render::PrintItem(c.Context(), *r, *updated, policyCols());
  };
  return cmd;
}

// Turns the policy on after a confirmation, then prints the resulting policy.
std::unique_ptr<Command> newRetentionEnable(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "enable <repo>";
  cmd->Short = "Turn the retention policy of a repository on";
  cmd->Long = std::string(
                  "Turn the retention policy of a repository on. A run is due at once, with the rules the\n"
                  "policy has now, and then on its cadence; every run deletes the versions the rules match.\n"
                  "Check them first with `tav repo retention get` and `tav repo retention preview`.\n"
                  "\n") +
              cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  // The backend is resolved before the prompt, so a backend without retention support fails
  // without asking.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    // The format string has two slots. args[0] is the only argument passed here.
    if (base::Error err = cmdutil::ConfirmOnHost(
            *f,
            "Turn on the retention policy of %q on %s? It runs at once with its current rules and deletes the "
            "versions they match.",
            args[0])) {
      return err;
    }
    // The same call serves enable and disable, with only the bool differing.
    auto policy = (*backend)->SetRetentionPolicyEnabled(c.Context(), args[0], true);
    if (!policy.ok()) return policy.error();
    return render::PrintItem(c.Context(), *r, *policy, policyCols());
  };
  return cmd;
}

// Unlike enable and run, this asks no confirmation, since turning the policy off deletes nothing.
std::unique_ptr<Command> newRetentionDisable(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "disable <repo>";
  cmd->Short = "Turn the retention policy of a repository off";
  cmd->Long =
      "Turn the retention policy of a repository off. No run starts until it is enabled again;\n"
      "the rules are kept.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    auto policy = (*backend)->SetRetentionPolicyEnabled(c.Context(), args[0], false);
    if (!policy.ok()) return policy.error();
    return render::PrintItem(c.Context(), *r, *policy, policyCols());
  };
  return cmd;
}

// Sends the current rules, overlaid with any flags, to the preview endpoint. Nothing is saved.
std::unique_ptr<Command> newRetentionPreview(const std::shared_ptr<cmdutil::Factory>& f) {
  // Preview registers the same six flags as set, through its own ruleFlags instance.
  auto rules = std::make_shared<ruleFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "preview <repo>";
  cmd->Short = "List the versions the retention rules would delete now";
  cmd->Long = std::string(
                  "List the versions a run would delete if it started now, oldest first, at most as many\n"
                  "as one run deletes. Without flags it previews the rules of the policy; the flags change\n"
                  "them for the preview only. Nothing is deleted or saved, and the policy need not be\n"
                  "enabled.\n"
                  "\n") +
              kRules +
              "\n\n"
              "The table lists the versions and standard error the total; --output json prints the API\n"
              "fields: versionCount, totalBytes, versions.";
  cmd->Args = cmdutil::ExactArgs(1);
  rules->add(*cmd);
  cmd->Run = [f, rules](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    // The stored policy is read first. With no flags, apply returns FormOf(policy) unchanged and
    // the preview uses the saved rules.
    auto policy = (*backend)->GetRetentionPolicy(c.Context(), args[0]);
    if (!policy.ok()) return policy.error();
    auto form = rules->apply(c, *policy);
    if (!form.ok()) return form.error();
    // The form goes only to the preview request. UpdateRetentionPolicy is never called, so the
    // flags do not persist.
    auto preview = (*backend)->PreviewRetentionPolicy(c.Context(), args[0], *form);
    if (!preview.ok()) return preview.error();
    // Any resolved format other than "table" prints the whole preview record, with versionCount,
    // totalBytes and versions, using no columns.
    if (render::ResolveFormat(f->Options.Output, f->Options.JQ) != "table") {
      return render::PrintItem<api::RetentionPreview>(c.Context(), *r, *preview, {});
    }
    // In table form the rows go through the renderer. A failure there returns before the total is
    // written.
    if (base::Error err = render::Print(c.Context(), *r, preview->Versions, previewCols())) return err;
    // The total goes to the error stream, so a piped table keeps only rows. A VersionCount of 3
    // with TotalBytes of 1536 writes "A run now would delete 3 versions (1.5 KiB).".
    return f->IOStreams()->ErrOut->Write(base::Sprintf("A run now would delete %d versions (%s).\n",
                                                       preview->VersionCount, humanSize(preview->TotalBytes)));
  };
  return cmd;
}

// Starts a run after confirmation and reports only on the error stream. No renderer is built.
std::unique_ptr<Command> newRetentionRun(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "run <repo>";
  cmd->Short = "Run the retention policy of a repository now";
  cmd->Long = std::string(
                  "Run the retention policy of a repository now. The server deletes the versions its rules\n"
                  "match in the background; the policy must be enabled (400 retentionPolicyDisabled).\n"
                  "`tav repo retention runs` shows the outcome.\n"
                  "\n") +
              cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    // The backend is resolved before the prompt, so a missing capability fails without asking.
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    if (base::Error err = cmdutil::ConfirmOnHost(
            *f, "Run the retention policy of %q on %s now? It deletes the versions its rules match.", args[0])) {
      return err;
    }
    // Only an error comes back. The run's outcome is read later through the runs subcommand.
    if (base::Error err = (*backend)->RunRetentionPolicy(c.Context(), args[0])) return err;
    // The repository name appears twice: once quoted, and once as the argument of the suggested
    // runs command.
    return f->IOStreams()->ErrOut->Write(base::Sprintf(
        "Started the retention run of %q; the server finishes it in the background. tav repo retention runs %s "
        "shows the outcome.\n",
        args[0], args[0]));
  };
  return cmd;
}

// Reads every run page into memory and prints them as one table.
std::unique_ptr<Command> newRetentionRuns(const std::shared_ptr<cmdutil::Factory>& f) {
  // Held in a shared_ptr because the flag writes through limit.get() and Run reads it later.
  auto limit = std::make_shared<int64_t>(0);
  auto cmd = std::make_unique<Command>();
  cmd->Use = "runs <repo>";
  cmd->Short = "List the runs of the retention policy of a repository";
  cmd->Long =
      "List the runs of the retention policy of a repository, newest first. The server keeps\n"
      "them for 90 days by default.\n"
      "\n"
      "--output json prints the API fields: id, manual, status, deletedVersions, failedVersions,\n"
      "freedBytes, errorMessage, startedAt, finishedAt.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().Int64Var(limit.get(), "limit", 0, "Stop after this many runs (0 means all)");
  cmd->Run = [f, limit](Command& c, const std::vector<std::string>& args) -> base::Error {
    // A negative limit is refused before the renderer or backend is built. 0 passes and means all.
    if (*limit < 0) return errs::Usagef("--limit must not be negative, got %d", *limit);
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = retentionBackend(*f);
    if (!backend.ok()) return backend.error();
    // Collect gathers every page before printing, so a failing page returns its error and no rows
    // are printed.
    auto rows = base::Collect((*backend)->ListRetentionRuns(c.Context(), args[0], paging::FullPages(*limit)));
    if (!rows.ok()) return rows.error();
    return render::Print(c.Context(), *r, *rows, runCols());
  };
  return cmd;
}

}  // namespace

// The seven retention subcommands are added to the group in this order.
std::unique_ptr<Command> newRetention(const std::shared_ptr<cmdutil::Factory>& f) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newRetentionGet(f));
  subs.push_back(newRetentionSet(f));
  subs.push_back(newRetentionEnable(f));
  subs.push_back(newRetentionDisable(f));
  subs.push_back(newRetentionPreview(f));
  subs.push_back(newRetentionRun(f));
  subs.push_back(newRetentionRuns(f));
  // The group command "retention" owns the subcommands moved into it.
  return cmdutil::Group("retention", "Delete old package versions of a repository on a schedule", std::move(subs));
}

}  // namespace tav::repocmd
