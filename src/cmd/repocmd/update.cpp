// `repo update` (rename and description) and `repo settings`.
#include "api/backend.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/repocmd/cells.h"
#include "cmd/repocmd/commands.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "render/render.h"

namespace tav::repocmd {

using command::Command;

// Builds `repo update`. The options live in a shared_ptr that is captured by Run, so the flag
// targets given to StringVar stay valid for as long as the command can run.
std::unique_ptr<Command> newUpdate(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string name;
    std::string description;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "update <name>";
  cmd->Short = "Rename a repository or change its description";
  cmd->Long =
      "Rename a repository (--name) and/or change its description (--description; an\n"
      "empty one clears it). What is not named keeps its value.\n"
      "\n"
      "A rename moves the repository's URLs: every client, CI job and build file that uses\n"
      "the old name stops working. tav asks for confirmation on a terminal; in a script pass\n"
      "--yes. With --no-input or without a terminal, and no --yes, a rename exits 2 and\n"
      "changes nothing. A description change needs no confirmation.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(&o->name, "name", "", "New name of the repository (asks for confirmation)");
  cmd->Flags().StringVar(&o->description, "description", "",
                         "New description, at most 500 characters; empty clears it");
  // Steps run in a fixed order: check the name, build the update, get the renderer, confirm a
  // rename, then send it. Any failure before UpdateRepo returns with nothing changed on the
  // server.
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    // The positional name is checked as a single path segment before any flag is looked at, so a
    // bad name fails even when the flags are also wrong.
    if (base::Error err = api::CheckSegment(repo)) return err;
    api::RepoUpdate update;
    // A rename counts only when --name was given and differs from the current name. For example,
    // `repo update libs --name libs` is not a rename: it asks nothing and, without --description,
    // ends in the usage error below.
    bool rename = c.Flags().Changed("name") && o->name != repo;
    if (rename) update.Name = o->name;
    // Changed is tested rather than the value, so `--description ""` sends an empty description
    // and clears it, while leaving the flag out keeps the Description field unset.
    if (c.Flags().Changed("description")) update.Description = o->description;
    // Name and Description are tested as set or unset, not by their contents. With neither set the
    // command stops with a usage error before the renderer or backend is requested.
    if (!update.Name && !update.Description) return errs::Usagef("nothing to change; pass --name or --description");
    // The renderer is fetched before the prompt and the request, so an output-setup error can't
    // arrive after the repository has already been changed.
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // Only a rename is confirmed; a description-only change goes straight to the backend. An error
    // from Confirm aborts before the backend is fetched.
    if (rename) {
      // The profile is needed only for the host named in the question.
      auto profile = f->Profile();
      if (!profile.ok()) return profile.error();
      if (base::Error err = f->Confirm(
              base::Sprintf("Rename the repository %q to %q on %s? Clients that use the old name stop working.", repo,
                            o->name, (*profile)->Host()))) {
        return err;
      }
    }
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // UpdateRepo returns the repository's detail after the change, and that value is printed
    // directly with no second read.
    auto detail = (*backend)->UpdateRepo(c.Context(), repo, update);
    if (!detail.ok()) return detail.error();
    return render::PrintItem(c.Context(), *r, *detail, detailCols());
  };
  return cmd;
}

// Builds `repo settings`. The seven bools are bound as flags, and Run copies into the update only
// those that were named on the command line.
std::unique_ptr<Command> newSettings(const std::shared_ptr<cmdutil::Factory>& f) {
  // The seven setting flags, in their order.
  struct settingFlags {
    // The false defaults never reach the server by themselves: a value is read only when its flag
    // was Changed.
    bool privateRepo = false, releases = false, snapshots = false, allowOverride = false, securityScan = false,
         pgpVerifyAll = false, pgpKeyServerLookup = false;
  };
  auto o = std::make_shared<settingFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "settings <name>";
  cmd->Short = "Change the settings of a repository";
  cmd->Long =
      "Change the settings of a repository. Only the settings named change; the others keep\n"
      "their value. Each flag takes true or false (--releases=false); a bare flag means true.\n"
      "\n"
      "--private=false makes the repository readable by anyone without credentials, and\n"
      "--allow-override=true lets a published version be replaced: tav asks for\n"
      "confirmation before either (in a script pass --yes; otherwise the command exits 2\n"
      "and nothing changes).\n"
      "\n"
      "--releases and --snapshots apply to Maven and NuGet repositories only.\n"
      "--pgp-verify-all and --pgp-keyserver-lookup are the signature checks of a Maven\n"
      "repository; turning --pgp-verify-all off asks for confirmation.";
  cmd->Args = cmdutil::ExactArgs(1);
  command::FlagSet& fs = cmd->Flags();
  fs.BoolVar(&o->privateRepo, "private", false, "Private (true) or public (false); false asks for confirmation");
  fs.BoolVar(&o->releases, "releases", false, "Accept release versions (Maven and NuGet)");
  fs.BoolVar(&o->snapshots, "snapshots", false, "Accept snapshot versions (Maven and NuGet)");
  fs.BoolVar(&o->allowOverride, "allow-override", false,
             "Let a published version be replaced; true asks for confirmation");
  fs.BoolVar(&o->securityScan, "security-scan", false, "Scan new versions for vulnerabilities");
  fs.BoolVar(&o->pgpVerifyAll, "pgp-verify-all", false,
             "Maven: refuse an upload unless every signature verifies; false asks for confirmation");
  fs.BoolVar(&o->pgpKeyServerLookup, "pgp-keyserver-lookup", false,
             "Maven: look a signer's public key up on the linked key servers");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    if (base::Error err = api::CheckSegment(repo)) return err;
    // Exactly the settings given on the command line.
    api::RepoSettingsUpdate update;
    // given sets the optional member only for a flag that appeared. `--releases=false` sets
    // Releases to false, while leaving --releases out keeps it nullopt, so the server keeps its
    // current value.
    auto given = [&](const char* flag, bool value, std::optional<bool>& member) {
      if (c.Flags().Changed(flag)) member = value;
    };
    given("private", o->privateRepo, update.Private);
    given("releases", o->releases, update.Releases);
    given("snapshots", o->snapshots, update.Snapshots);
    given("allow-override", o->allowOverride, update.AllowOverride);
    given("security-scan", o->securityScan, update.SecurityScanEnabled);
    given("pgp-verify-all", o->pgpVerifyAll, update.PgpVerifyAll);
    given("pgp-keyserver-lookup", o->pgpKeyServerLookup, update.PgpKeyServerLookup);
    // If all seven optionals are still unset, the call would change nothing, so it is refused as a
    // usage error.
    if (!update.Private && !update.Releases && !update.Snapshots && !update.AllowOverride &&
        !update.SecurityScanEnabled && !update.PgpVerifyAll && !update.PgpKeyServerLookup) {
      return errs::Usagef(
          "nothing to change; pass at least one of --private, --releases, --snapshots, --allow-override, "
          "--security-scan, --pgp-verify-all, --pgp-keyserver-lookup");
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // settingRisks turns the update into phrases that need confirming. With none the change goes
    // ahead without a prompt. With two phrases A and B the question ends in "A and B?", so a
    // single confirmation covers both.
    std::vector<std::string> risks = settingRisks(update);
    if (!risks.empty()) {
      auto profile = f->Profile();
      if (!profile.ok()) return profile.error();
      if (base::Error err = f->Confirm(base::Sprintf("Change the repository %q on %s: %s?", repo, (*profile)->Host(),
                                                     base::Join(risks, " and ")))) {
        return err;
      }
    }
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // UpdateRepoSettings returns only an error, so the settings that are printed come from a
    // separate GetRepo afterwards.
    if (base::Error err = (*backend)->UpdateRepoSettings(c.Context(), repo, update)) return err;
    auto detail = (*backend)->GetRepo(c.Context(), repo);
    // This message states that the change was applied, so a caller who sees the read failure
    // doesn't assume nothing happened. The GetRepo error is wrapped with %w so it can still be
    // unwrapped.
    if (!detail.ok()) {
      return base::Errorf("the settings of %q were changed, but reading them back failed: %w", repo, detail.error());
    }
    return render::PrintItem(c.Context(), *r, *detail, detailCols());
  };
  return cmd;
}

}  // namespace tav::repocmd
