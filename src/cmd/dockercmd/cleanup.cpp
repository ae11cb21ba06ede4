// The cleanup group: show and change the policy, switch it on or off, run
// it now, and delete what no tag reaches.
#include <array>
#include <optional>
#include <utility>

#include "api/backend.h"
#include "api/policyform.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/dockercmd/dockercmd.h"
#include "cmdutil/args.h"
#include "cmdutil/capability.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "render/render.h"

namespace tav::dockercmd {

using command::Command;

namespace {

// Keeps the regex columns from showing a blank cell: an empty pattern prints as "-".
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// "-" for an absent time, else the UTC date and time to the minute.
std::string minute(const std::optional<base::Time>& t) {
  if (!t) return "-";
  return base::FormatTableDateTime(*t);
}

// One column set shared by show, policy and enable, so each prints the policy in the same layout.
// The cadence is lowercased for display only.
std::vector<render::Column<api::CleanupPolicy>> policyCols() {
  using P = api::CleanupPolicy;
  return {
      {"ENABLED", [](const P& p) { return std::string(p.Enabled ? "true" : "false"); }},
      {"CADENCE", [](const P& p) { return base::ToLower(p.Cadence); }},
      {"KEEP LAST", [](const P& p) { return std::to_string(p.KeepLastN); }},
      {"KEEP DAYS", [](const P& p) { return std::to_string(p.KeepDays); }},
      {"DELETE TAGS MATCHING", [](const P& p) { return orDash(p.NameRegex); }},
      {"KEEP TAGS MATCHING", [](const P& p) { return orDash(p.NameRegexKeep); }},
      {"NEXT RUN", [](const P& p) { return minute(p.NextRunAt); }},
  };
}

// Columns for unused, filled only from the DeleteUntaggedManifests result; the layer figures are
// reported as scheduled, with their byte total.
std::vector<render::Column<api::UntaggedCleanup>> unusedCols() {
  using U = api::UntaggedCleanup;
  return {
      {"DELETED MANIFESTS", [](const U& u) { return std::to_string(u.DeletedManifests); }},
      {"FREED MANIFEST BYTES", [](const U& u) { return std::to_string(u.FreedManifestBytes); }},
      {"LAYERS SCHEDULED", [](const U& u) { return std::to_string(u.OrphanLayersScheduled); }},
      {"LAYER BYTES", [](const U& u) { return std::to_string(u.OrphanLayerBytes); }},
  };
}

// Every cleanup subcommand calls this before any prompt or server request, so a backend without
// the Docker cleanup capability fails first.
base::Result<std::shared_ptr<api::DockerCleanupBackend>> backend(cmdutil::Factory& f) {
  return cmdutil::BackendCapability<api::DockerCleanupBackend>(f, "Docker cleanup");
}

// Appended to the help of policy, enable, run and unused; show, which only reads, leaves it out.
constexpr const char* kPlan =
    "On Tavrin Cloud this needs a paid plan of the repository's owner; on the Free plan the\n"
    "server refuses it (code planUpgradeRequired).";

// The flags of policy, used to require that at least one was given.
constexpr std::array<const char*, 5> kPolicyFlags = {"cadence", "keep-last", "keep-days", "name-regex", "keep-regex"};

std::unique_ptr<Command> newShow(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "show <repo>";
  cmd->Short = "Show the cleanup policy of a Docker repository";
  cmd->Long =
      "Show the cleanup policy of a Docker repository: whether it runs, how often, which tags it\n"
      "deletes and which it keeps, and when it runs next (UTC).";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto cleanup = backend(*f);
    if (!cleanup.ok()) return cleanup.error();
    auto policy = (*cleanup)->GetCleanupPolicy(c.Context(), args[0]);
    if (!policy.ok()) return policy.error();
    return render::PrintItem(c.Context(), *r, *policy, policyCols());
  };
  return cmd;
}

// Storage for policy's flags. It is held in a shared_ptr that Run captures, so the raw pointers
// handed to StringVar and IntVar stay valid as long as the command.
struct policyFlags {
  std::string cadence;
  int keepLast = 0;
  int keepDays = 0;
  std::string nameRegex;
  std::string keepRegex;
};

std::unique_ptr<Command> newPolicy(const std::shared_ptr<cmdutil::Factory>& f) {
  auto flags = std::make_shared<policyFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "policy <repo>";
  cmd->Short = "Change the cleanup policy of a Docker repository";
  cmd->Long = std::string(
                  "Change the rules of the cleanup policy of a Docker repository; only the flags you give\n"
                  "change. The policy deletes the tags that match --name-regex, except the --keep-last\n"
                  "newest, those younger than --keep-days and those that match --keep-regex, every\n"
                  "--cadence (daily, weekly, biweekly, monthly or quarterly). It does not turn the policy on\n"
                  "or off; 'tav docker cleanup enable' does.\n\n") +
              kPlan;
  cmd->Args = cmdutil::ExactArgs(1);
  auto& fs = cmd->Flags();
  fs.StringVar(&flags->cadence, "cadence", "", "How often the policy runs");
  fs.IntVar(&flags->keepLast, "keep-last", 0, "Keep the newest N tags (1 to 100)");
  fs.IntVar(&flags->keepDays, "keep-days", 0, "Keep tags younger than N days (7 to 90)");
  fs.StringVar(&flags->nameRegex, "name-regex", "", "Delete only the tags that match this regular expression");
  fs.StringVar(&flags->keepRegex, "keep-regex", "", "Never delete the tags that match this regular expression");
  cmd->Run = [f, flags](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    bool any = false;
    // Changed tests whether a flag was given, not its value, so --keep-last=0 counts as a change.
    // No flags at all is a usage error before any network call.
    for (const char* name : kPolicyFlags) any = any || c.Changed(name);
    if (!any)
      return errs::Usagef("nothing to change; pass --cadence, --keep-last, --keep-days, --name-regex or --keep-regex");
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto cleanup = backend(*f);
    if (!cleanup.ok()) return cleanup.error();
    auto policy = (*cleanup)->GetCleanupPolicy(c.Context(), repo);
    if (!policy.ok()) return policy.error();
    // Read-modify-write: the form starts from the current policy, so flags not given keep their
    // server values. E.g. with only --keep-days 30, the cadence, keep-last and both regexes are
    // sent back unchanged.
    api::CleanupPolicyForm form = api::FormOf(*policy);
    if (c.Changed("cadence")) {
      auto value = api::CadenceOf(flags->cadence);
      // CadenceOf yields nothing for an unknown word. This check runs after the server read, so a
      // bad --cadence is reported only once the policy has been fetched.
      if (!value) {
        return errs::Usagef("--cadence must be daily, weekly, biweekly, monthly or quarterly, got %q", flags->cadence);
      }
      form.Cadence = *value;
    }
    if (c.Changed("keep-last")) form.KeepLastN = flags->keepLast;
    if (c.Changed("keep-days")) form.KeepDays = flags->keepDays;
    if (c.Changed("name-regex")) form.NameRegex = flags->nameRegex;
    // An explicit empty pattern, --keep-regex="", is sent as empty, because Changed rather than
    // emptiness decides what is copied.
    if (c.Changed("keep-regex")) form.NameRegexKeep = flags->keepRegex;
    auto updated = (*cleanup)->UpdateCleanupPolicy(c.Context(), repo, form);
    if (!updated.ok()) return updated.error();
    // Prints the policy the server returns, not the form that was sent.
    return render::PrintItem(c.Context(), *r, *updated, policyCols());
  };
  return cmd;
}

std::unique_ptr<Command> newEnable(const std::shared_ptr<cmdutil::Factory>& f) {
  // Bound to --enabled. It is false both for --enabled=false and for no flag, so Changed is what
  // tells them apart.
  auto enabled = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>();
  cmd->Use = "enable <repo>";
  cmd->Short = "Turn the cleanup policy of a Docker repository on or off";
  cmd->Long = std::string(
                  "Turn the cleanup policy of a Docker repository on (--enabled=true) or off\n"
                  "(--enabled=false). Once on, it deletes tags on its schedule, so turning it on asks for\n"
                  "confirmation; turning it off asks nothing.\n\n") +
              kPlan + "\n\n" + cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().BoolVar(enabled.get(), "enabled", false, "Run the policy on its schedule (true) or not (false)");
  cmd->Run = [f, enabled](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    if (!c.Changed("enabled")) return errs::Usagef("pass --enabled=true or --enabled=false");
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto cleanup = backend(*f);
    if (!cleanup.ok()) return cleanup.error();
    // Only turning the policy on asks for confirmation; --enabled=false goes straight to the
    // server.
    if (*enabled) {
      if (base::Error err = cmdutil::ConfirmOnHost(
              *f, "Turn on the cleanup policy of %q on %s? It deletes tags on its schedule.", repo)) {
        return err;
      }
    }
    auto policy = (*cleanup)->SetCleanupPolicyEnabled(c.Context(), repo, *enabled);
    if (!policy.ok()) return policy.error();
    return render::PrintItem(c.Context(), *r, *policy, policyCols());
  };
  return cmd;
}

std::unique_ptr<Command> newRun(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "run <repo>";
  cmd->Short = "Run the cleanup policy of a Docker repository now";
  cmd->Long = std::string(
                  "Run the cleanup policy of a Docker repository now. The server deletes the tags it\n"
                  "matches in the background.\n\n") +
              kPlan + "\n\n" + cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  // No renderer is needed, since the outcome is a plain message on stderr. The confirmation comes
  // after the backend check and before the request.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    auto cleanup = backend(*f);
    if (!cleanup.ok()) return cleanup.error();
    if (base::Error err = cmdutil::ConfirmOnHost(
            *f, "Run the cleanup policy of %q on %s now? It deletes the tags it matches.", repo)) {
      return err;
    }
    // The request only starts the run, so the message says started rather than done.
    if (base::Error err = (*cleanup)->RunCleanupPolicy(c.Context(), repo)) return err;
    return f->IOStreams()->ErrOut->Write(
        base::Sprintf("Started the cleanup of %q; the server finishes it in the background.\n", repo));
  };
  return cmd;
}

std::unique_ptr<Command> newUnused(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "unused <repo>";
  cmd->Short = "Delete untagged manifests and the layers nothing uses";
  cmd->Long = std::string(
                  "Delete the manifests no tag points at, then the layers no manifest uses. An image that\n"
                  "is pulled only by its digest, without a tag, stops working.\n\n") +
              kPlan + "\n\n" + cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto cleanup = backend(*f);
    if (!cleanup.ok()) return cleanup.error();
    if (base::Error err =
            cmdutil::ConfirmOnHost(*f,
                                   "Delete the untagged manifests and unused layers of %q on %s? Pulls by digest of "
                                   "those images stop working.",
                                   repo)) {
      return err;
    }
    // Manifests are deleted first and layers second, so layers that only those manifests used
    // count as unused in the second call. A failure in the second call is wrapped to say the
    // manifests are already gone. The printed table comes from the first call, since
    // DeleteOrphanLayers returns only an error.
    auto untagged = (*cleanup)->DeleteUntaggedManifests(c.Context(), repo);
    if (!untagged.ok()) return untagged.error();
    if (base::Error err = (*cleanup)->DeleteOrphanLayers(c.Context(), repo)) {
      return base::Errorf("the untagged manifests were deleted, but deleting the unused layers failed: %w", err);
    }
    return render::PrintItem(c.Context(), *r, *untagged, unusedCols());
  };
  return cmd;
}

}  // namespace

// The subcommands are registered in the order show, policy, enable, run, unused, all sharing one
// factory.
std::unique_ptr<Command> NewCleanup(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newShow(factory));
  subs.push_back(newPolicy(factory));
  subs.push_back(newEnable(factory));
  subs.push_back(newRun(factory));
  subs.push_back(newUnused(factory));
  return cmdutil::Group("cleanup", "Clean up old and unused images of a Docker repository", std::move(subs));
}

}  // namespace tav::dockercmd
