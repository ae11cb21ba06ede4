/*
 * Builds the tav command tree and runs one invocation through it. execute chooses one of three
 * trees from the arguments: a root with only names and summaries when just the root's help is
 * asked for, a root holding the single fixed group that soleGroup names, or the full tree with
 * format groups, push, download and mcp. Every root comes from newRoot, whose persistent hooks
 * apply the global options to the streams and start an update notice before the command, then
 * finish it afterwards. Each failure, including a std::exception escaping the tree, goes through
 * reportError once, which skips errors already marked as reported.
 */
#include <exception>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cmd/apicmd/apicmd.h"
#include "cmd/authcmd/authcmd.h"
#include "cmd/completioncmd/completioncmd.h"
#include "cmd/configcmd/configcmd.h"
#include "cmd/dockercmd/dockercmd.h"
#include "cmd/downloadcmd/downloadcmd.h"
#include "cmd/formatcmd/formatcmd.h"
#include "cmd/mavencmd/mavencmd.h"
#include "cmd/mcpcmd/mcpcmd.h"
#include "cmd/packagecmd/packagecmd.h"
#include "cmd/profilecmd/profilecmd.h"
#include "cmd/proxycmd/proxycmd.h"
#include "cmd/pushcmd/pushcmd.h"
#include "cmd/repocmd/repocmd.h"
#include "cmd/scancmd/scancmd.h"
#include "cmd/tokencmd/tokencmd.h"
#include "cmd/updatecmd/updatecmd.h"
#include "cmd/versioncmd/versioncmd.h"
#include "cmd/webhookcmd/webhookcmd.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "format/formats/formats.h"
#include "format/registry.h"
#include "platform/signals.h"
#include "render/errors.h"
#include "update/notice.h"

namespace tav::cli {

namespace {

using command::Command;

// --owner: absent, pinned to the empty text (--owner=), or a name.
class ownerValue : public command::Value {
 public:
  // Points into GlobalOptions::Owner. The optional stays unset until the flag is parsed, which is
  // how an absent --owner is told apart from --owner=.
  explicit ownerValue(std::optional<std::string>* owner) : owner_(owner) {}
  base::Error Set(const std::string& text) override {
    *owner_ = text;
    return {};
  }
  // An unset owner and an empty one both print as "".
  std::string String() const override { return owner_->value_or(""); }
  std::string Type() const override { return "string"; }

 private:
  std::optional<std::string>* owner_;
};

// --type and --output: one of a fixed list of texts.
class enumValue : public command::Value {
 public:
  // allow_empty lets an empty value clear the target, as --output= does. --type is built with it
  // off, so an empty --type fails with the list of allowed values.
  enumValue(std::string* target, std::vector<std::string> allowed, bool allow_empty)
      : target_(target), allowed_(std::move(allowed)), allow_empty_(allow_empty) {}
  base::Error Set(const std::string& text) override {
    if (text.empty() && allow_empty_) {
      target_->clear();
      return {};
    }
    // Matching is exact and case-sensitive. --output JSON fails with "must be one of table, json,
    // yaml", while --output json stores the list's own copy.
    for (const auto& a : allowed_) {
      if (a == text) {
        *target_ = a;
        return {};
      }
    }
    return base::Errorf("must be one of %s", base::Join(allowed_, ", "));
  }
  std::string String() const override { return *target_; }
  // The type shown in help is the allowed list joined by "|", for example "table|json|yaml".
  std::string Type() const override { return base::Join(allowed_, "|"); }

 private:
  std::string* target_;
  std::vector<std::string> allowed_;
  bool allow_empty_;
};

// Every global flag is persistent on the root, so any subcommand parses it into the single
// GlobalOptions held by the Factory.
void addGlobalFlags(Command& root, cmdutil::GlobalOptions& o) {
  command::FlagSet& f = root.PersistentFlags();
  f.StringVar(&o.Hostname, "hostname", "", "Tavrin host to use instead of the current profile");
  f.Var(std::make_shared<enumValue>(&o.Type, std::vector<std::string>{"os", "cloud"}, false), "type",
        "Product of the host, overrides detection");
  f.Var(std::make_shared<enumValue>(&o.Output, std::vector<std::string>{"table", "json", "yaml"}, true), "output",
        "Output format: table, json or yaml (default table; json when --jq is given)");
  f.StringVar(&o.JQ, "jq", "", "Filter JSON output with a jq expression (implies --output json)");
  f.StringVar(&o.APIURL, "api-url", "", "Panel API URL of the profile, overrides the stored value");
  f.StringVar(&o.RegistryURL, "registry-url", "", "Protocol host URL of the profile, overrides the stored value");
  f.StringVar(&o.WebURL, "web-url", "",
              "Panel UI URL of the profile (where /cli/auth lives), overrides the stored value");
  f.Var(std::make_shared<ownerValue>(&o.Owner), "owner",
        "Owner segment of Cloud URLs (default: your account, or the one account that shares a repository of that "
        "name with you); --owner= means none");
  f.BoolVar(&o.Insecure, "insecure", false,
            "Do not verify TLS certificates (unsafe; plain http is chosen with the URL, not with this flag)");
  f.StringVar(&o.CAFile, "ca-file", "", "PEM file with extra trusted CA certificates");
  f.BoolVar(&o.InsecureStorage, "insecure-storage", false,
            "Keep credentials in a plain 0600 file instead of the OS keyring (unsafe; a warning is printed once per "
            "command)");
  f.BoolVar(&o.NoInput, "no-input", false, "Never prompt; fail when input is needed");
  f.BoolVar(&o.Yes, "yes", false, "Answer yes to confirmation prompts");
  f.BoolVar(&o.Debug, "debug", false, "Print debug output with secrets redacted");
  f.BoolVar(&o.NoColor, "no-color", false, "Disable colored output");

  // Builds a completion function that offers the given values and turns file completion off. Only
  // --type and --output get one.
  auto fixed = [](std::vector<std::string> values) {
    return [values](Command&, const std::vector<std::string>&, const std::string&) {
      return command::CompletionResult{values, command::ShellCompDirectiveNoFileComp};
    };
  };
  (void)root.RegisterFlagCompletionFunc("type", fixed({"os", "cloud"}));
  (void)root.RegisterFlagCompletionFunc("output", fixed({"table", "json", "yaml"}));
}

// Leaves the notice in holder so the post-run hook can finish it; with no notice from the Factory,
// holder stays null and nothing starts.
void startNotice(cmdutil::Factory& factory, Command& cmd, std::shared_ptr<update::Notice>& holder) {
  holder = factory.UpdateNotice();
  if (!holder) return;
  auto streams = factory.IOStreams();
  const cmdutil::GlobalOptions& o = factory.Options;
  update::NoticeFacts facts;
  facts.StdoutTTY = streams->IsStdoutTTY();
  facts.StderrTTY = streams->IsStderrTTY();
  // An empty --output counts as table. Any other format, or any --jq, counts as machine output.
  facts.MachineOutput = (!o.Output.empty() && o.Output != "table") || !o.JQ.empty();
  facts.NoInput = o.NoInput;
  // config.yml is read only when the build and the environment allow a
  // notice at all.
  update::NoticeFacts open{.StdoutTTY = true, .StderrTTY = true};
  if (!holder->Eligible(open, "tav").first) {
    // The notice writes its debug lines to stderr only under --debug; otherwise it gets a null
    // stream.
    holder->Start(facts, cmd.CommandPath(), o.Debug ? streams->ErrOut : nullptr);
    return;
  }
  // When a notice is possible, the stored configuration is read only to see whether update_notice
  // is explicitly false. A missing store or an unreadable config leaves NoticeFalse false.
  if (auto store = factory.Store(); store.ok()) {
    auto cfg = store->LoadConfig();
    facts.NoticeFalse = cfg.ok() && cfg->UpdateNotice.has_value() && !*cfg->UpdateNotice;
  }
  holder->Start(facts, cmd.CommandPath(), o.Debug ? streams->ErrOut : nullptr);
}

using GroupFactory = std::unique_ptr<Command> (*)(const std::shared_ptr<cmdutil::Factory>&);

// One fixed group: its name, the function building it, whether it can be built alone, and the
// summary the root's help shows for it.
struct Group {
  std::string_view name;
  GroupFactory make;
  // Whether a run naming the group can do with the group alone: the
  // completion scripts walk the whole tree.
  bool alone;
  // The group's Short, as the root's help lists it.
  std::string_view summary;
};

// The command groups, in their fixed order under the root.
constexpr Group kGroups[] = {
    {"api", apicmd::New, true, "Make an authenticated request to the panel API of the profile"},
    {"auth", authcmd::New, true, "Sign in to Tavrin and manage the stored credential"},
    {"config", configcmd::New, true, "Read and change the tav configuration"},
    {"package", packagecmd::New, true, "List, show and delete the packages of a repository"},
    {"profile", profilecmd::New, true, "Manage the host profiles"},
    {"repo", repocmd::New, true, "List, show, create, change and delete repositories"},
    {"scan", scancmd::New, true, "Trigger vulnerability scans and read their results"},
    {"token", tokencmd::New, true, "Manage personal access tokens and deploy tokens"},
    {"webhook", webhookcmd::New, true, "Manage the webhooks of a repository (Tavrin Cloud)"},
    {"proxy", proxycmd::New, true, "Manage the upstreams of a proxy repository (Tavrin Cloud)"},
    {"cache", proxycmd::NewCache, true, "Manage the cache of a proxy repository (Tavrin Cloud)"},
    {"update", updatecmd::New, true, "Update tav and docker-credential-tavrin to the latest release"},
    {"version", [](const std::shared_ptr<cmdutil::Factory>& f) { return versioncmd::New(f); }, true,
     "Print the version, commit, build date and toolchain version"},
    {"completion", completioncmd::New, false, "Print a shell completion script"},
};

// The commands after the format groups, as the root's help lists them.
struct Summary {
  std::string_view name;
  std::string_view summary;
};
// Listed by newRootOutline after the format groups, matching the order in which newRootCmd adds
// pushcmd and downloadcmd.
constexpr Summary kTransferCommands[] = {
    {"push", "Upload artifacts to a repository"},
    {"download", "Download artifacts from a repository"},
};
// The mcp command comes last, both in the full tree and in the help-only root.
constexpr Summary kMCPCommand = {"mcp", "Run a Model Context Protocol server over stdio for AI agents"};

// The root with its flags and hooks, without commands.
std::unique_ptr<Command> newRoot(const std::shared_ptr<cmdutil::Factory>& factory) {
  command::EnableTraverseRunHooks = true;
  auto ios = factory->IOStreams();
  cmdutil::GlobalOptions& opts = factory->Options;

  auto root = std::make_unique<Command>();
  root->Use = "tav";
  root->Short = "Command line client for Tavrin OS and Tavrin Cloud";
  root->Long =
      "tav needs Tavrin OS 26.11.0 or newer. Before the first panel API request to a Tavrin OS host, tav asks it for "
      "its version (GET /api/info, no credential) and refuses an older server with exit code 2; the answer is kept "
      "in the profile for a day. A snapshot or development build cannot be compared and only gets a warning. "
      "Tavrin Cloud is not checked.";
  // The root takes no positional arguments. A bare `tav` reaches Run, which prints the help.
  root->Args = cmdutil::NoArgs();
  root->Run = [](Command& cmd, const std::vector<std::string>&) { return cmd.Help(); };
  // The update notice of this invocation, started before the command and
  // finished after it succeeded.
  auto notice = std::make_shared<std::shared_ptr<update::Notice>>();
  // Applies colour, prompting and debug settings to the streams before any command writes output.
  root->PersistentPreRun = [factory, notice](Command& cmd, const std::vector<std::string>&) -> base::Error {
    auto streams = factory->IOStreams();
    streams->SetNoColor(factory->Options.NoColor);
    streams->SetNoInput(factory->Options.NoInput);
    streams->SetDebug(factory->Options.Debug);
    startNotice(*factory, cmd, *notice);
    return {};
  };
  root->PersistentPostRun = [factory, notice](Command&, const std::vector<std::string>&) -> base::Error {
    if (*notice) (*notice)->Finish(*factory->IOStreams()->ErrOut);
    return {};
  };
  root->SetIn(ios->In);
  root->SetOut(ios->Out);
  root->SetErr(ios->ErrOut);
  // A flag parsing error becomes a usage error that wraps the original.
  root->SetFlagErrorFunc([](Command&, const base::Error& err) { return errs::Usagef("%w", err); });
  addGlobalFlags(*root, opts);
  return root;
}

// A stand-in for a command in the root's help: its name and summary only.
std::unique_ptr<Command> outlineOf(std::string name, std::string summary) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = std::move(name);
  cmd->Short = std::move(summary);
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return c.Help(); };
  return cmd;
}

}  // namespace

// Only args[0] is examined, or args[1] after a completion request. For example,
// {"__complete","repo",""} gives "repo", {"__complete","re"} has fewer than three items and gives
// "", {"--debug","version"} fails because args[0] is a flag, and "completion" has alone false.
std::string_view soleGroup(const std::vector<std::string>& args) {
  std::size_t at = 0;
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    // Completing the group's name itself needs every name.
    if (args.size() < 3) return {};
    at = 1;
  }
  // Also covers empty args, and a completion request with nothing after it.
  if (at >= args.size()) return {};
  for (const Group& g : kGroups) {
    if (g.alone && args[at] == g.name) return g.name;
  }
  return {};
}

std::unique_ptr<Command> newRootCmd(const std::shared_ptr<cmdutil::Factory>& factory) {
  return newRootCmd(factory, {});
}

// Only an empty list or exactly one of these three words qualifies. {"--help","repo"} and
// {"--debug","--help"} fall through to a real tree.
bool rootHelpOnly(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"));
}

// Adds commands in the same order as newRootCmd. The format group names come from
// format::SetupFormats and their summaries from formatcmd::GroupSummary, without loading the
// format registry.
std::unique_ptr<Command> newRootOutline(const std::shared_ptr<cmdutil::Factory>& factory) {
  auto root = newRoot(factory);
  for (const Group& g : kGroups) root->AddCommand(outlineOf(std::string(g.name), std::string(g.summary)));
  // The format groups, named without building the registry.
  for (std::string_view name : format::SetupFormats()) {
    root->AddCommand(outlineOf(std::string(name), formatcmd::GroupSummary(name)));
  }
  for (const Summary& c : kTransferCommands) root->AddCommand(outlineOf(std::string(c.name), std::string(c.summary)));
  root->AddCommand(outlineOf(std::string(kMCPCommand.name), std::string(kMCPCommand.summary)));
  return root;
}

std::unique_ptr<Command> newRootCmd(const std::shared_ptr<cmdutil::Factory>& factory, std::string_view only) {
  auto root = newRoot(factory);
  // With a name, only the group whose name equals it is added, with no format groups, push,
  // download or mcp. A name that matches nothing adds no command.
  if (!only.empty()) {
    for (const Group& g : kGroups) {
      if (g.name == only) root->AddCommand(g.make(factory));
    }
    return root;
  }
  for (const Group& g : kGroups) root->AddCommand(g.make(factory));
  // Then one group per format that can set up its client.
  if (const auto& formats = formats::Default(); formats.ok()) {
    // The docker and maven format groups each gain one extra command from their own packages.
    formatcmd::Extras extras = {{"docker", [factory] { return dockercmd::NewCleanup(factory); }},
                                {"maven", [factory] { return mavencmd::NewKeystore(factory); }}};
    for (auto& group : formatcmd::Commands(factory, *formats, {}, extras)) root->AddCommand(std::move(group));
    root->AddCommand(pushcmd::New(factory, *formats));
    root->AddCommand(downloadcmd::New(factory, *formats));
  }
  const auto& registry = formats::Default();
  root->AddCommand(mcpcmd::New(factory, registry.ok() ? &*registry : nullptr));
  return root;
}

void reportError(cmdutil::Factory& factory, const base::Error& err) {
  // An error already printed elsewhere is skipped, so no error is shown twice.
  if (base::IsKind<errs::ReportedError>(err)) return;
  // The hint is computed against the current time, and the error is written in the format chosen
  // by --output and --jq.
  base::Error with_hint = errs::WithCredentialHint(err, base::Time::Now());
  render::WriteError(*factory.IOStreams(), factory.Options.Output, factory.Options.JQ, with_hint);
}

base::Error execute(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& factory,
                    const std::vector<std::string>& args) {
  // Stored before any command is built, so commands read this context from the Factory.
  factory->Ctx = ctx;
  base::Error err;
  // A run that names one of the fixed groups builds only that group, and the
  // root's own help only an outline: the rest of the tree (and the registry
  // of the formats) is never looked at.
  const std::string_view only = soleGroup(args);
  const bool outline = rootHelpOnly(args);
  // The registry is validated up front only for the full tree. A single-group run or a root-help
  // run never loads it, so a bad registration cannot block them.
  if (only.empty() && !outline) {
    if (const auto& formats = formats::Default(); !formats.ok()) {
      err = base::Errorf("invalid format registration: %w", formats.error());
      reportError(*factory, err);
      return err;
    }
  }
  try {
    // The root's own help needs only the names and summaries of the
    // commands under it.
    auto root = outline ? newRootOutline(factory) : newRootCmd(factory, only);
    // Errors from parsing, hooks and the command all return here.
    err = root->Execute(ctx, args);
  } catch (const std::exception& e) {
    // A bug; reported like any failure, through the redacting streams.
    err = base::Errorf("internal error: %s", e.what());
  }
  if (err) reportError(*factory, err);
  return err;
}

base::Error Execute(const std::vector<std::string>& args) {
  // stop is called once execute has returned, which ends the signal-driven cancellation for the
  // rest of the process.
  auto [ctx, stop] = platform::NotifyTermination(base::Context());
  auto factory = cmdutil::NewFactory();
  base::Error err = execute(ctx, factory, args);
  stop();
  return err;
}

}  // namespace tav::cli
