/*
 * Builds the `completion` command, which takes exactly one shell name and writes a completion
 * script for the root command, and so for every command under it, to standard output. run chooses
 * the root's generator for that shell by exact name match and turns any other name into a usage
 * error that lists the four accepted shells.
 */
#include "cmd/completioncmd/completioncmd.h"

#include "cmdutil/args.h"
#include "errs/errs.h"

namespace tav::completioncmd {

using command::Command;

namespace {

constexpr const char* kLong =
    "Print a completion script for a shell to stdout.\n"
    "\n"
    "bash (needs the bash-completion package):\n"
    "  source <(tav completion bash)                      # this session\n"
    "  tav completion bash > /etc/bash_completion.d/tav   # all sessions (Linux)\n"
    "\n"
    "zsh:\n"
    "  tav completion zsh > \"${fpath[1]}/_tav\"            # then start a new shell\n"
    "\n"
    "fish:\n"
    "  tav completion fish > ~/.config/fish/completions/tav.fish\n"
    "\n"
    "powershell:\n"
    "  tav completion powershell | Out-String | Invoke-Expression";

// Starts from cmd.Root() rather than cmd, so the script covers the whole tree and not only
// `completion` itself. Each of the four generators gets the same out writer and the same true
// argument; "Bash" or an empty string falls through to the usage error.
base::Error run(cmdutil::Factory& factory, Command& cmd, const std::string& shell) {
  Command& root = cmd.Root();
  base::Writer& out = *factory.IOStreams()->Out;
  if (shell == "bash") return root.GenBashCompletion(out, true);
  if (shell == "zsh") return root.GenZshCompletion(out, true);
  if (shell == "fish") return root.GenFishCompletion(out, true);
  if (shell == "powershell") return root.GenPowerShellCompletion(out, true);
  return errs::Usagef("unknown shell %q; use bash, zsh, fish or powershell", shell);
}

}  // namespace

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "completion <bash|zsh|fish|powershell>";
  cmd->Short = "Print a shell completion script";
  cmd->Long = kLong;
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->ValidArgs = {"bash", "zsh", "fish", "powershell"};
  // args[0] is read without a size check, relying on the ExactArgs(1) rule above. The lambda
  // copies the shared_ptr, so the factory lives as long as the command.
  cmd->Run = [factory](Command& c, const std::vector<std::string>& args) { return run(*factory, c, args[0]); };
  return cmd;
}

}  // namespace tav::completioncmd
