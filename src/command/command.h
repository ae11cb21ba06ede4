// The command tree: nested commands with flags (see flag.h), argument rules,
// hooks, generated help and shell completion.
//
//   auto root = std::make_unique<command::Command>();
//   root->Use = "tav";
//   root->Short = "Command line client";
//   root->PersistentFlags().StringVar(&opts.JQ, "jq", "", "Filter JSON output with a jq expression");
//   root->PersistentFlags().Var(std::make_shared<EnumValue>(&opts.Output, ...), "output", "Output format");
//   root->SetOut(ios->Out);
//   root->SetFlagErrorFunc([](command::Command&, const base::Error& err) { return errs::AsUsage(err); });
//
//   auto list = std::make_unique<command::Command>();
//   list->Use = "list";
//   list->Short = "List repositories";
//   list->Flags().IntVar(&limit, "limit", 0, "Stop after this many rows");
//   list->Run = [&](command::Command& cmd, const std::vector<std::string>& args) -> base::Error {
//     ... cmd.Context() ... cmd.OutOrStdout().Write(...) ...
//   };
//   repo->AddCommand(std::move(list));
//   root->AddCommand(std::move(repo));
//
//   base::Error err = root->Execute(ctx, args);   // args without the program name
//
// Execute finds the command by walking the words of args (names and
// aliases; flags may stand before, between and after them), parses the flags
// the command accepts (its own and the persistent flags of it and its
// ancestors), and then:
//   - a flag error goes through the flag-error function and is returned;
//   - `--help`/`-h` (on every command), or a command without Run, prints the
//     command's help to Out and succeeds;
//   - the positional arguments go to Args (without Args: a root with
//     subcommands refuses any, with "unknown command %q for %q"; any other
//     command takes them);
//   - persistent pre-run hooks, required and mutually exclusive flags, Run,
//     then persistent post-run hooks (only when all before succeeded).
// With EnableTraverseRunHooks the pre-run hooks of every ancestor run from
// the root down and the post-run hooks from the command up; without it only
// the nearest command's hook runs. Nothing prints errors or usage on failure:
// the error is returned for the caller to report.
//
// Built in: the `help [command]` command on a root with subcommands, the
// `-h, --help` flag on every command, and the hidden `__complete` and
// `__completeNoDesc` commands that the completion scripts (GenBashCompletion
// and the others) call. No `completion` command is added: the program adds
// its own, which calls the Gen* functions on Root().
//
// A tree is built for one execution: flag values and their changed marks
// stay as the command line left them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "command/flag.h"

namespace tav::command {

// Runs the persistent pre-run hooks of every ancestor from the root down and
// the post-run hooks from the command up (instead of only the nearest one).
// A process-wide setting, as the program sets it once before executing.
inline bool EnableTraverseRunHooks = false;

class Command {
 public:
  // A run action, hook or argument rule: the executed command and its
  // positional arguments.
  using RunFunc = std::function<base::Error(Command& cmd, const std::vector<std::string>& args)>;
  using FlagErrorFunc = std::function<base::Error(Command& cmd, const base::Error& err)>;

  // The usage line; its first word is the command's name ("get <repo>").
  std::string Use;
  std::string Short;    // one line, shown in lists of commands
  std::string Long;     // shown at the top of the command's help (else Short)
  std::string Example;  // shown as given under "Examples:"
  std::vector<std::string> Aliases;
  bool Hidden = false;  // runs, but is left out of help and completion
  RunFunc Args;         // the argument rule
  RunFunc PersistentPreRun;
  RunFunc Run;
  RunFunc PersistentPostRun;
  // Completion candidates of the first positional argument ("name" or
  // "name\tdescription"); when set, ValidArgsFunction is not asked.
  std::vector<std::string> ValidArgs;
  CompletionFunc ValidArgsFunction;

  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  // The names from the root down, joined by blanks ("tav repo list").
  std::string CommandPath() const;
  // The command path with the rest of Use, and " [flags]" when it takes flags.
  std::string UseLine();
  Command* Parent() const { return parent_; }
  Command& Root();
  // Adds a subcommand (kept in the order added) and returns it.
  Command* AddCommand(std::unique_ptr<Command> cmd);
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !commands_.empty(); }
  bool Runnable() const { return static_cast<bool>(Run); }

  // Flags of this command only.
  FlagSet& Flags() { return flags_; }
  // Flags of this command and every command below it.
  FlagSet& PersistentFlags() { return pflags_; }
  // A flag this command accepts: its own, then the persistent flags of its ancestors.
  Flag* LookupFlag(std::string_view name);
  // Whether a flag this command accepts was given on the command line.
  bool Changed(std::string_view name);
  // Registers the completion of a flag's values; the flag must be one this command accepts.
  base::Error RegisterFlagCompletionFunc(std::string_view name, CompletionFunc fn);
  // The flag must be given: `required flag(s) "a", "b" not set`.
  base::Error MarkFlagRequired(std::string_view name);
  // At most one of the flags may be given; each must be one this command accepts.
  base::Error MarkFlagsMutuallyExclusive(std::initializer_list<std::string> names);
  // Turns every flag-parsing error of this command and the commands below
  // (unless they set their own) into the function's result.
  void SetFlagErrorFunc(FlagErrorFunc fn) { flag_error_func_ = std::move(fn); }

  // The context given to Execute (set on the root, seen by every command).
  base::Context Context() const;
  void SetContext(const base::Context& ctx) { ctx_ = ctx; }

  // Streams of the command and those below it that set none; without any,
  // the process's standard streams.
  void SetIn(std::shared_ptr<base::Reader> in) { in_ = std::move(in); }
  void SetOut(std::shared_ptr<base::Writer> out) { out_ = std::move(out); }
  void SetErr(std::shared_ptr<base::Writer> err) { err_ = std::move(err); }
  base::Reader& InOrStdin();
  base::Writer& OutOrStdout();
  base::Writer& ErrOrStderr();

  // The help text, and writing it to Out in one write.
  std::string HelpString();
  base::Error Help();

  // Executes the tree from its root (see the top of this file).
  base::Error Execute(const base::Context& ctx, const std::vector<std::string>& args);

  // Completion scripts for the tree of this command's root. Each calls
  // `<program> __complete <words...>` (`__completeNoDesc` without
  // descriptions) and feeds the shell's completion system.
  base::Error GenBashCompletion(base::Writer& out, bool includeDesc);
  base::Error GenZshCompletion(base::Writer& out, bool includeDesc);
  base::Error GenFishCompletion(base::Writer& out, bool includeDesc);
  base::Error GenPowerShellCompletion(base::Writer& out, bool includeDesc);

 private:
  // The command named by the words of a command line, and the words left.
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
  };
  friend struct CompletionRun;

  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  Command* FindNext(const std::string& word) const;
  Found Find(const std::vector<std::string>& args);
  std::vector<const FlagSet*> ScopeSets() const;
  void EnsureHelpFlag();
  void EnsureHelpCommand();
  bool HelpRequested() const;
  FlagErrorFunc NearestFlagErrorFunc() const;
  base::Error ExecuteFound(const std::vector<std::string>& args);
  base::Error ValidateFlags();
  base::Error Complete(bool withDescriptions, const std::vector<std::string>& args);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet flags_;
  FlagSet pflags_;
  std::optional<base::Context> ctx_;
  std::shared_ptr<base::Reader> in_;
  std::shared_ptr<base::Writer> out_;
  std::shared_ptr<base::Writer> err_;
  FlagErrorFunc flag_error_func_;
  std::vector<std::vector<std::string>> exclusive_groups_;
  Command* help_command_ = nullptr;
  bool help_value_ = false;
};

}  // namespace tav::command
