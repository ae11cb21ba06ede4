/*
 * Implements `tav update`. It first settles a target version: a --version pin, or the latest
 * release fetched from the release source. With --check it reports the installed and target
 * versions. Otherwise it refuses installs owned by a package manager, stops when nothing would
 * change, or installs the release beside the running executable and renders the result. System
 * access reaches run only through Deps, so NewWith can take replacements while New wires the real
 * platform calls.
 */
#include "cmd/updatecmd/updatecmd.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "platform/env.h"
#include "platform/exec.h"
#include "platform/process.h"
#include "render/render.h"
#include "update/release.h"
#include "update/stage.h"
#include "version/semver.h"

namespace tav::update {

// The install's outcome in the structured forms.
template <class V, class R>
requires json::RecordOf<R, Result>
void Fields(V& v, R& r) {
  // These keys name the fields in the structured forms; table headings are set separately by the
  // columns built in run.
  v("version", r.Version);
  v("dir", r.Dir);
  v("checksum", r.Checksum);
  v("signature", r.Signature);
}

}  // namespace tav::update

namespace tav::updatecmd {

using command::Command;

namespace {

// What --check prints.
struct Check {
  std::string Current;
  std::string Latest;
  bool UpdateAvailable = false;
  std::string InstalledBy;
  std::string Command;
};

// Structured fields of the --check report, in the same order as its table columns.
template <class V, class R>
requires json::RecordOf<R, Check>
void Fields(V& v, R& r) {
  v("current", r.Current);
  v("latest", r.Latest);
  v("updateAvailable", r.UpdateAvailable);
  v("installedBy", r.InstalledBy);
  v("command", r.Command);
}

struct options {
  bool check = false;
  std::string version;
  bool require_signature = false;
};

// Used only in the refusal for managed installs, so the parenthesis never shows an empty path.
std::string installedPath(const update::Host& host) {
  return host.Executable.empty() ? "path unknown" : host.Executable;
}

base::Error run(Command& c, cmdutil::Factory& f, const options& o, const Deps& deps) {
  const base::Context& ctx = c.Context();
  // The pin is trimmed and one leading "v" is dropped, so " v1.2.3 " becomes "1.2.3". The usage
  // error still quotes the flag as typed.
  std::string pin(base::TrimSpace(o.version));
  if (base::HasPrefix(pin, "v")) pin.erase(0, 1);
  if (!o.version.empty() && !version::ValidRelease(pin)) {
    return errs::Usagef("--version %q is not a version like 1.2.3", o.version);
  }
  // The renderer is fetched before any network call, so a bad output option fails without
  // contacting the release source.
  auto r = f.Renderer();
  if (!r.ok()) return r.error();
  update::Host host = deps.Host();
  update::Method method = update::Detect(host);
  auto source = f.ReleaseSource(true, deps.Getenv);
  if (!source.ok()) return errs::Usagef("%w", source.error());

  std::string target = pin;
  std::optional<update::Latest> latest;
  // Without a pin, the latest release is fetched and kept, because ReleaseFor needs it later. With
  // a pin nothing is fetched and target is the pin itself.
  if (pin.empty()) {
    auto got = source->FetchLatest(ctx);
    if (!got.ok()) return base::Errorf("checking for a new release: %w", got.error());
    latest = std::move(*got);
    target = latest->Version;
  }

  // --check comes before the managed-install refusal, so managed installs can still be checked.
  // UpdateAvailable is true only when target is strictly newer, so a pin older than the installed
  // version reports false. An archive install shows `tav update` as its command; other kinds show
  // the detected method's command.
  if (o.check) {
    Check check{host.Version, target, version::CompareReleases(target, host.Version) > 0, method.Kind,
                method.Kind == "archive" ? "tav update" : method.Command};
    const std::vector<render::Column<Check>> columns = {
        {"CURRENT", [](const Check& x) { return x.Current; }},
        {"LATEST", [](const Check& x) { return x.Latest; }},
        {"UPDATE", [](const Check& x) { return std::string(x.UpdateAvailable ? "true" : "false"); }},
        {"INSTALLED BY", [](const Check& x) { return x.InstalledBy; }},
        {"COMMAND", [](const Check& x) { return x.Command; }},
    };
    return render::PrintItem(ctx, *r, check, columns);
  }
  if (method.Managed()) {
    return errs::NotSupportedf("tav was installed by %s (%s); tav update does not replace it. Upgrade it with: %s",
                               method.Describe(), installedPath(host), method.Command);
  }

  auto ios = f.IOStreams();
  // Without a pin, an equal or older latest release ends with a note on stderr. A pin equal to the
  // installed version ends likewise. Any other pin, older or newer, goes on to install, which is
  // how downgrades happen. A failed write of the note becomes the command's error.
  if (pin.empty() && version::CompareReleases(target, host.Version) <= 0) {
    return ios->ErrOut->Write(
        base::Sprintf("tav %s is up to date (the latest release is %s).\n", host.Version, target));
  }
  if (!pin.empty() && pin == host.Version) {
    return ios->ErrOut->Write(base::Sprintf("tav %s is already installed.\n", host.Version));
  }
  // The install directory is the running executable's directory. Leftovers there are removed
  // before the write check, and nothing is downloaded unless the directory is writable.
  std::string dir = base::DirName(host.Executable);
  update::RemoveLeftovers(dir, deps.OS);
  if (base::Error err = update::CheckWritable(dir)) return err;
  update::Release release;
  // A pinned release is built from the version alone and cannot fail here; the latest one comes
  // from the fetched metadata and can.
  if (!pin.empty()) {
    release = update::ReleaseOf(*source, pin, deps.OS, deps.Arch);
  } else {
    auto got = update::ReleaseFor(*source, *latest, deps.OS, deps.Arch);
    if (!got.ok()) return got.error();
    release = *got;
  }
  // Progress goes to stderr, so stdout carries only the rendered result.
  if (base::Error err = ios->ErrOut->Write(
          base::Sprintf("Updating tav %s to %s (%s/%s) in %s\n", host.Version, target, deps.OS, deps.Arch, dir))) {
    return err;
  }
  // The updater writes its own messages to stderr, and --require-signature is passed to it
  // unchanged.
  update::Updater updater{*source, deps.OS, deps.LookPath, deps.Run, deps.Getenv, o.require_signature, ios->ErrOut};
  auto result = updater.Install(ctx, dir, release);
  if (!result.ok()) return result.error();
  const std::vector<render::Column<update::Result>> columns = {
      {"VERSION", [](const update::Result& x) { return x.Version; }},
      {"DIR", [](const update::Result& x) { return x.Dir; }},
      {"CHECKSUM", [](const update::Result& x) { return x.Checksum; }},
      {"SIGNATURE", [](const update::Result& x) { return x.Signature; }},
  };
  return render::PrintItem(ctx, *r, *result, columns);
}

}  // namespace

// Wires Deps to the real platform. Host is a function, so the install facts are read each time the
// command runs, not when it is built.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  auto getenv = [](const std::string& k) { return platform::Getenv(k); };
  Deps deps;
  deps.Host = [getenv] { return cmdutil::InstallHost(getenv); };
  deps.Getenv = getenv;
  deps.OS = std::string(update::BuildOS());
  deps.Arch = std::string(update::BuildArch());
  deps.LookPath = [](const std::string& name) { return platform::LookPath(name); };
  // The combined output and the error of the process are repacked into update::RunResult.
  deps.Run = [](const base::Context& ctx, const std::string& path, const std::vector<std::string>& args) {
    auto r = platform::RunCombined(ctx, path, args);
    return update::RunResult{std::move(r.Output), r.Err};
  };
  return NewWith(factory, std::move(deps));
}

std::unique_ptr<Command> NewWith(const std::shared_ptr<cmdutil::Factory>& factory, Deps deps) {
  // Options are shared because the flag bindings point into them and the Run lambda must keep them
  // alive after NewWith returns.
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "update";
  cmd->Short = "Update tav and docker-credential-tavrin to the latest release";
  cmd->Long =
      "Update tav to the latest release of the default release channel, or to the release that\n"
      "--version names.\n"
      "\n"
      "tav reads latest.json, downloads the archive of this platform and checksums.txt,\n"
      "verifies the signature of checksums.txt with cosign when cosign is installed (against\n"
      "the identity of the release workflow of that version, as the installer script does),\n"
      "checks the SHA-256 of the archive, and replaces tav and docker-credential-tavrin next\n"
      "to the running tav with a rename.\n"
      "\n"
      "A tav installed by Homebrew, Scoop, a deb or rpm package, the Docker image or go install\n"
      "belongs to that tool: tav update refuses and names the command that upgrades it.\n"
      "\n"
      "tav prints a one-line notice at most once a day when a newer release exists. It reads\n"
      "latest.json in the background never more than once a day and never delays a command;\n"
      "the notice is shown only on a terminal, never in CI, with --no-input, or with --output\n"
      "json or yaml or --jq. Turn it off with TAVRIN_NO_UPDATE_NOTICE=1 or\n"
      "'tav config set update_notice false'.";
  cmd->Example = "  tav update --check\n  tav update\n  tav update --version 0.3.1 --require-signature";
  cmd->Args = cmdutil::NoArgs();
  cmd->Flags().BoolVar(&o->check, "check", false, "Only report the installed and the latest version; change nothing");
  cmd->Flags().StringVar(&o->version, "version", "",
                         "Install this version (X.Y.Z) instead of the latest; also a downgrade");
  cmd->Flags().BoolVar(&o->require_signature, "require-signature", false,
                       "Fail unless the signature of checksums.txt is verified (needs cosign)");
  // Run holds only a weak reference, so the command never keeps the factory alive. If the factory
  // is gone when the command runs, an internal error is returned.
  std::weak_ptr<cmdutil::Factory> weak = factory;
  cmd->Run = [weak, o, deps](Command& c, const std::vector<std::string>&) -> base::Error {
    auto f = weak.lock();
    if (!f) return base::Error::New("internal error: no factory");
    return run(c, *f, *o, deps);
  };
  return cmd;
}

}  // namespace tav::updatecmd
