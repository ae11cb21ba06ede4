// Argument rules and the group command shared by every command group.
//
//   cmd->Args = cmdutil::ExactArgs(1);
//   auto repo = cmdutil::Group("repo", "Manage repositories", std::move(subcommands));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "command/command.h"

namespace tav::cmdutil {

// No positional argument: "unknown command %q for %q; run '%s --help' for the list of commands".
command::Command::RunFunc NoArgs();
// "%q needs %d argument(s), got %d; run '%s --help'"
command::Command::RunFunc ExactArgs(int n);
// "%q needs at least %d argument(s), got %d; run '%s --help'"
command::Command::RunFunc MinimumArgs(int n);
// "%q takes at most %d argument(s), got %d; run '%s --help'"
command::Command::RunFunc MaximumArgs(int n);

// A --repo that holds an owner ("acme/libs") is the usage error "--repo
// takes the repository name only (got %q); on Tavrin Cloud the owner comes
// from the profile, set it with --owner"; any other value passes.
base::Error RepoNameOnly(const std::string& repo);

// A command that only groups others: NoArgs, prints its help when run.
std::unique_ptr<command::Command> Group(const std::string& use, const std::string& short_help,
                                        std::vector<std::unique_ptr<command::Command>> subcommands);

}  // namespace tav::cmdutil
