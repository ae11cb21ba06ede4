// `tav <format> setup`: checks the user's choices and the repository, finds
// the token and the account name when the format needs them, asks the
// format for a plan, checks it and applies it.
#include <algorithm>

#include "api/backend.h"
#include "api/repotypes.h"
#include "auth/registrycred.h"
#include "auth/source.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/formatcmd/formatcmd.h"
#include "cmdutil/args.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "cmdutil/registrytoken.h"
#include "config/config.h"
#include "errs/errs.h"
#include "format/apply.h"
#include "format/setup.h"
#include "platform/env.h"

namespace tav::formatcmd {

using command::Command;

namespace {

using auth::kTokenEnv;

// Bound to the flag set and captured by the Run lambda through one shared_ptr; mode stays empty
// unless the setuper also has modes, because only then is --mode registered.
struct setupFlags {
  std::string scope;
  std::string repo;
  bool print = false;
  bool dryRun = false;
  bool embedToken = false;
  std::string mode;
};

// Writes the message to stderr and ignores a failed write.
void say(cmdutil::Factory& f, const std::string& msg) { (void)f.IOStreams()->ErrOut->Write(msg); }

std::string scopeTable(const format::Traits& t) {
  std::vector<std::string> parts;
  for (const auto& target : t.SetupTargets) parts.push_back(base::Sprintf("%s (%s)", target.Scope, target.File));
  return base::Join(parts, ", ");
}

// For a reference style that format::Supported rejects, the help says --embed-token is required;
// otherwise it shows the reference text that setup writes.
std::string envRefHelp(const format::Traits& t) {
  if (!format::Supported(t.EnvRef)) {
    return "This client cannot read the token from the environment in its file, so setup\nneeds --embed-token.";
  }
  return base::Sprintf(
      "tav writes a reference, %s, so that the client reads the token from the\nenvironment variable %s when it runs.",
      format::Ref(t.EnvRef, kTokenEnv), kTokenEnv);
}

// The template uses %[n]s markers filled by ReplaceAll rather than Sprintf, so the format name can
// appear twice and no other percent text is interpreted; a format with SetupNoter gets its note
// appended after a blank line.
std::string longHelp(const format::Format& fmt, const format::Traits& t) {
  std::string name = fmt.Name();
  std::string text = std::string(
      "Configure the %[1]s client to use a Tavrin repository.\n\n"
      "tav edits the client's own configuration file; it never replaces it. Every file\nthat would change is shown as "
      "a diff first, you confirm each write (--yes\nskips the question), and the original is kept next to it as a "
      "timestamped\nbackup. A second run changes nothing.\n\n"
      "--scope selects what is written. The default is user (your home directory).\n%[1]s supports: %[2]s. An "
      "unsupported scope is an error; tav never writes\nsomewhere else instead.\n\n"
      "The token is NOT written to the file by default. %[3]s\n--embed-token writes the plain token instead; the file "
      "then holds a secret,\nand tav warns about it. Use it only when the client cannot read the environment.\n\n"
      "With --repo, tav first checks that the repository exists (one request, also\nwith --dry-run and --print) and "
      "stops with an error before it writes anything\nwhen it does not.\n\n"
      "--dry-run shows the diff and writes nothing; --print shows the complete new\nfile (secrets redacted) and "
      "writes nothing. Neither runs a command.\n\n"
      "If you answer no to a question, that change is skipped and tav still exits 0; the\nmessages on stderr say what "
      "was not done.");
  text = base::ReplaceAll(text, "%[1]s", name);
  text = base::ReplaceAll(text, "%[2]s", scopeTable(t));
  text = base::ReplaceAll(text, "%[3]s", envRefHelp(t));
  if (auto noter = dynamic_cast<const format::SetupNoter*>(&fmt)) text += "\n\n" + noter->SetupNote();
  return text;
}

// Whether the repository exists (and is of this format); an unusable
// credential only warns.
base::Error requireRepo(Command& cmd, cmdutil::Factory& f, const std::string& host, const std::string& repo,
                        const std::string& format_name) {
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  auto detail = (*backend)->GetRepo(cmd.Context(), repo);
  if (detail.ok()) {
    const api::RepoTypeInfo* want = api::RepoTypeByName(format_name);
    const api::RepoTypeInfo* got = api::RepoTypeOf(detail->Type);
    if (want != nullptr && !detail->Type.empty() && got != want) {
      std::string kind = got != nullptr ? std::string(got->Name) : base::ToLower(detail->Type);
      return errs::Usagef(
          "the repository %q on %s is of the format %s, not %s; nothing was written. Pick a %s "
          "repository with --repo (see 'tav repo list --format %s')",
          repo, host, kind, format_name, format_name, format_name);
    }
    return {};
  }
  const base::Error& err = detail.error();
  // With no usable credential the check is only warned about, and setup continues to write.
  if (base::IsKind<errs::AuthError>(err)) {
    say(f, base::Sprintf("warning: could not check that the repository %q exists on %s (no usable credential): %v\n",
                         repo, host, err));
    return {};
  }
  // A 404 cannot tell a missing repository from one hidden to this credential, so the message
  // names both; any other failure is wrapped without this hint.
  if (auto api_err = errs::AsAPIError(err); api_err && api_err->Status == 404) {
    return base::Errorf(
        "the repository %q was not found on %s, or this credential cannot see it; nothing was written. Check the name "
        "with 'tav repo list' (or log in with 'tav auth login'): %w",
        repo, host, err);
  }
  return base::Errorf("checking that the repository %q exists on %s: %w", repo, host, err);
}

// The plain token to write, by the one decision of which token may reach a
// repository host; the refusals in setup's words.
base::Result<auth::Token> embeddedToken(Command& cmd, cmdutil::Factory& f, const config::Resolved& profile) {
  auto token = cmdutil::RegistryToken(f, cmd.Context(), profile);
  if (token.ok()) return token;
  const std::string& host = profile.Hostname;
  if (base::Is(token.error(), auth::ErrNoCredentials)) {
    return errs::Authf("not logged in to %s: there is no token to embed; run 'tav auth login' or set %s", host,
                       kTokenEnv);
  }
  if (base::Is(token.error(), auth::ErrSessionAtRegistry)) {
    return errs::Usagef(
        "--embed-token needs a personal access token, but the stored credential for %s is a login session that "
        "expires soon; create a token with 'tav token create' and set %s",
        host, kTokenEnv);
  }
  return token.error();
}

// The kind of the profile's token, for asking its account name: the token
// itself stays out of the file, so a login session serves here too.
base::Result<std::string> storedKind(Command& cmd, cmdutil::Factory& f, const config::Resolved& profile) {
  auto token = cmdutil::RegistryToken(f, cmd.Context(), profile);
  if (token.ok()) return token->Kind;
  if (base::Is(token.error(), auth::ErrSessionAtRegistry)) return std::string(auth::kKindSession);
  if (base::Is(token.error(), auth::ErrNoCredentials)) {
    return errs::Authf("not logged in to %s: the client file needs the account name; run 'tav auth login' or set %s",
                       profile.Hostname, kTokenEnv);
  }
  return token.error();
}

// Asks Whoami with the token kind; an empty username is an error because the client uses it as the
// Basic user name.
base::Result<std::string> basicUsername(Command& cmd, cmdutil::Factory& f, const std::string& kind,
                                        const std::string& host) {
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  auto who = (*backend)->Whoami(cmd.Context(), kind);
  if (!who.ok()) return base::Errorf("finding the account name of the token for %s: %w", host, who.error());
  if (who->Username.empty()) {
    return base::Errorf(
        "the server did not tell the account name of the token for %s; the client needs it as the "
        "user name",
        host);
  }
  return who->Username;
}

// Where the plain token ends up, for the --embed-token warning: a file or a
// command's standard input that carries the token itself or any form of it
// the plan names as a secret (Docker's auths entry holds base64 of
// user:token).
std::string embedWarning(const format::SetupPlan& plan, const std::string& token, const format::Traits& traits) {
  std::vector<std::string> secrets = plan.Secrets;
  secrets.push_back(token);
  auto carries = [&secrets](const std::string& text) {
    return std::any_of(secrets.begin(), secrets.end(),
                       [&text](const std::string& s) { return !s.empty() && text.find(s) != std::string::npos; });
  };
  std::vector<std::string> files;
  for (const auto& change : plan.Files) {
    bool holds = std::any_of(change.Mutations.begin(), change.Mutations.end(),
                             [&](const mergefile::Mutation& m) { return carries(m.Value); });
    if (holds) files.push_back(change.Path);
  }
  std::string instead = format::Supported(traits.EnvRef)
                            ? "the reference " + format::Ref(traits.EnvRef, kTokenEnv)
                            : std::string("nothing (this client has no environment reference)");
  std::string out;
  if (!files.empty()) {
    out += base::Sprintf(
        "warning: --embed-token writes the plain token into %s. Anyone who can read that file can use the token; "
        "keep the file private and out of version control. Without the flag tav writes %s instead.\n",
        base::Join(files, " and "), instead);
  }
  for (const auto& cmd : plan.Commands) {
    if (!carries(cmd.Stdin)) continue;
    // When the command names no store for its standard input, the warning says the command keeps
    // it in its own credentials store.
    std::string kept = cmd.StdinKeptIn.empty() ? std::string("its own credentials store") : cmd.StdinKeptIn;
    out += base::Sprintf(
        "warning: --embed-token hands the plain token to `%s` on its standard input, which stores it in plain text "
        "in %s. Anyone who can read that file can use the token; keep it private.\n",
        cmd.String(), kept);
  }
  return out;
}

// Every flag check happens before the profile is resolved or any request is made: scope, token
// reference, mode, repo name, then --print with --dry-run. This is why those usage errors need no
// profile or network.
base::Error runSetup(Command& cmd, const std::shared_ptr<cmdutil::Factory>& f, const format::Format& fmt,
                     const format::Setuper& setuper, const Env& env, const setupFlags& flags) {
  auto scope = format::ParseScope(flags.scope);
  if (!scope.ok()) return scope.error();
  format::Traits traits = fmt.Traits();
  std::string name = fmt.Name();
  auto target = format::CheckScope(name, *scope, traits);
  if (!target.ok()) return target.error();
  // Without --embed-token the format must be able to read the token from the environment; with it,
  // this check is skipped because the plain token is written.
  if (!flags.embedToken) {
    if (base::Error err = format::CheckToken(name, *target, false, traits)) return err;
  }
  std::string mode;
  if (auto modes = dynamic_cast<const format::ModeSetuper*>(&setuper)) {
    format::SetupModes m = modes->SetupModes();
    // The mode must match a listed name exactly, case included; formats without modes ignore mode
    // and pass an empty one.
    if (std::find(m.Names.begin(), m.Names.end(), flags.mode) == m.Names.end()) {
      return errs::Usagef("unknown --mode %q; use %s", flags.mode, base::Join(m.Names, " or "));
    }
    mode = flags.mode;
  }
  if (base::Error err = cmdutil::RepoNameOnly(flags.repo)) return err;
  if (flags.print && flags.dryRun) {
    return errs::Usagef(
        "--print and --dry-run both write nothing; pick one (--dry-run shows the diff, --print the whole file)");
  }
  auto profile = f->ResolvedWithOwner();
  if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error());
  std::string host = profile->Hostname;
  format::SetupInput in;
  // Only the directory the scope needs is looked up, so a missing home directory fails only for
  // the user scope.
  if (*scope == format::kScopeUser) {
    auto home = env.home();
    if (!home.ok())
      return base::Errorf("finding the home directory: %w; set HOME or use --scope project", home.error());
    in.Home = *home;
  } else {
    auto wd = env.getwd();
    if (!wd.ok()) return base::Errorf("finding the working directory: %w", wd.error());
    in.WorkDir = *wd;
  }
  // The repository check runs after the local directory lookup and before any token lookup, and it
  // also runs with --dry-run and --print.
  if (!flags.repo.empty()) {
    if (base::Error err = requireRepo(cmd, *f, host, flags.repo, name)) return err;
  }
  in.Scope = *scope;
  in.Repo = flags.repo;
  in.EmbedToken = flags.embedToken;
  in.RegistryURL = profile->RegistryURL;
  in.TokenEnv = kTokenEnv;
  in.Mode = mode;
  // The profile's owner is the default; a non-empty owner the factory already knows for this
  // repository replaces it.
  if (profile->Owner) in.Owner = *profile->Owner;
  if (!flags.repo.empty()) {
    if (std::string known = f->KnownRepoOwner(flags.repo); !known.empty()) in.Owner = known;
  }
  // The revealed token goes into the setup input; formats that put it in a Basic password also
  // need the account name, looked up with this token's kind.
  if (flags.embedToken) {
    auto token = embeddedToken(cmd, *f, *profile);
    if (!token.ok()) return token.error();
    in.Token = token->Value.Reveal();
    if (traits.TokenInBasicPassword) {
      auto user = basicUsername(cmd, *f, token->Kind, host);
      if (!user.ok()) return user.error();
      in.Username = *user;
    }
  } else if (traits.TokenInBasicPassword && traits.UsernameInFile) {
    auto kind = storedKind(cmd, *f, *profile);
    if (!kind.ok()) return kind.error();
    auto user = basicUsername(cmd, *f, *kind, host);
    if (!user.ok()) return user.error();
    in.Username = *user;
  }
  auto req = format::NewSetupRequest(name, traits, in);
  if (!req.ok()) return req.error();
  auto plan = setuper.PlanSetup(cmd.Context(), *req);
  if (!plan.ok()) return plan.error();
  // The plan is validated against the revealed token, which stays empty without --embed-token.
  if (base::Error err = plan->Validate(in.Token)) return err;
  auto ios = f->IOStreams();
  // Plan secrets are registered before ApplyPlan shows any diff or printed file, so that output
  // comes out redacted.
  if (ios->Redactor) {
    for (const auto& s : plan->Secrets) ios->Redactor->Register(s);
  }
  // The embed warning appears only when files may actually be written, not for --print or
  // --dry-run.
  if (flags.embedToken && !flags.print && !flags.dryRun) {
    if (std::string warning = embedWarning(*plan, in.Token, traits); !warning.empty()) say(*f, warning);
  }
  // Declining a question maps to false with no error, so ApplyPlan skips that change and setup
  // still returns success; any other confirm error is passed on.
  format::ConfirmFunc confirm = [f](const std::string& question) -> std::pair<bool, base::Error> {
    base::Error err = f->Confirm(question);
    if (!err) return {true, {}};
    if (base::Is(err, cmdutil::ErrNotConfirmed)) return {false, {}};
    return {false, err};
  };
  auto outcome = format::ApplyPlan(cmd.Context(), ios, flags.dryRun, flags.print, f->Options.Yes, env.Runner.get(),
                                   confirm, *plan);
  if (outcome.Err) return outcome.Err;
  // The reminder to set the environment variable applies only to a real run that wrote a
  // reference, so it is skipped for --print, --dry-run and an embedded token.
  if (flags.print || flags.dryRun || flags.embedToken) return {};
  // If every question was declined or nothing changed, no result is written and the reminder is
  // skipped.
  bool wrote =
      std::any_of(outcome.Results.begin(), outcome.Results.end(), [](const mergefile::Result& r) { return r.Written; });
  if (wrote) {
    say(*f, base::Sprintf("The token is read from the environment: set %s before you use the %s client.\n", kTokenEnv,
                          name));
  }
  return {};
}

std::unique_ptr<Command> newSetupCmd(const std::shared_ptr<cmdutil::Factory>& f,
                                     const std::shared_ptr<format::Format>& fmt,
                                     const std::shared_ptr<format::Setuper>& setuper, const Env& env) {
  auto flags = std::make_shared<setupFlags>();
  std::string name = fmt->Name();
  format::Traits traits = fmt->Traits();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "setup";
  cmd->Short = "Configure the " + name + " client to use Tavrin";
  cmd->Long = longHelp(*fmt, traits);
  cmd->Args = cmdutil::NoArgs();
  auto& fs = cmd->Flags();
  fs.StringVar(&flags->scope, "scope", "user",
               "Where to write: user (your home directory) or project (the working directory)");
  fs.BoolVar(&flags->print, "print", false, "Print the complete new file content (secrets redacted) and write nothing");
  fs.BoolVar(&flags->dryRun, "dry-run", false, "Show the diff and write nothing");
  fs.BoolVar(&flags->embedToken, "embed-token", false,
             "Write the plain token into the file instead of an environment variable reference (unsafe: the file "
             "then holds a secret)");
  fs.StringVar(&flags->repo, "repo", "", "Repository to configure the client for");
  // --mode is registered only for a setuper that also has modes; its default and its usage text
  // come from SetupModes.
  if (auto modes = std::dynamic_pointer_cast<format::ModeSetuper>(setuper)) {
    format::SetupModes m = modes->SetupModes();
    fs.StringVar(&flags->mode, "mode", m.Default, "How to set the client up: " + base::Join(m.Names, " or "));
  }
  cmd->Run = [f, fmt, setuper, env, flags](Command& c, const std::vector<std::string>&) {
    return runSetup(c, f, *fmt, *setuper, env, *flags);
  };
  return cmd;
}

}  // namespace

// An unset function falls back to the operating system's lookup, so the root's empty Env uses the
// real home directory and working directory.
base::Result<std::string> Env::home() const { return Home ? Home() : platform::UserHomeDir(); }

base::Result<std::string> Env::getwd() const { return Getwd ? Getwd() : platform::Getwd(); }

std::string GroupSummary(std::string_view format) { return "Work with " + std::string(format) + " repositories"; }

// Formats without Setuper get no group, and their extras are never made; a format's extras come
// from equal_range, which keeps insertion order for equal keys, and each maker runs exactly once
// here.
std::vector<std::unique_ptr<Command>> Commands(const std::shared_ptr<cmdutil::Factory>& f, const format::Registry& reg,
                                               const Env& env, const Extras& extras) {
  std::vector<std::unique_ptr<Command>> out;
  for (const auto& fmt : reg.All()) {
    auto setuper = format::Capability<format::Setuper>(fmt);
    if (!setuper) continue;
    std::vector<std::unique_ptr<Command>> subs;
    subs.push_back(newSetupCmd(f, fmt, setuper, env));
    auto [first, last] = extras.equal_range(fmt->Name());
    for (auto it = first; it != last; ++it) subs.push_back(it->second());
    out.push_back(cmdutil::Group(fmt->Name(), GroupSummary(fmt->Name()), std::move(subs)));
  }
  return out;
}

}  // namespace tav::formatcmd
