/*
 * Argument-count validators and a group builder for commands. NoArgs, ExactArgs, MinimumArgs and
 * MaximumArgs return functions that take the command and its positional arguments. Each returns an
 * empty error when the count fits, or a usage error naming the command path and pointing to
 * --help. RepoNameOnly refuses a --repo value that contains a slash, and Group builds a parent
 * command from subcommands.
 */
#include "cmdutil/args.h"

#include "errs/errs.h"

namespace tav::cmdutil {

using command::Command;

Command::RunFunc NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    // Any argument under a command without arguments is reported as an unknown subcommand, which
    // suits the groups built by Group.
    if (args.empty()) return {};
    std::string path = cmd.CommandPath();
    return errs::Usagef("unknown command %q for %q; run '%s --help' for the list of commands", args[0], path, path);
  };
}

namespace {
// The format receives the path, n, the actual count and the path again, in that order. For
// example, ExactArgs(1) given two arguments prints "… needs 1 argument(s), got 2; run '… --help'".
Command::RunFunc CountRule(int n, const char* format, bool (*passes)(std::size_t got, std::size_t want)) {
  return [n, format, passes](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    if (passes(args.size(), static_cast<std::size_t>(n))) return {};
    std::string path = cmd.CommandPath();
    return errs::Usagef(format, path, n, args.size(), path);
  };
}
}  // namespace

Command::RunFunc ExactArgs(int n) {
  return CountRule(n, "%q needs %d argument(s), got %d; run '%s --help'",
                   [](std::size_t got, std::size_t want) { return got == want; });
}

Command::RunFunc MinimumArgs(int n) {
  return CountRule(n, "%q needs at least %d argument(s), got %d; run '%s --help'",
                   [](std::size_t got, std::size_t want) { return got >= want; });
}

Command::RunFunc MaximumArgs(int n) {
  return CountRule(n, "%q takes at most %d argument(s), got %d; run '%s --help'",
                   [](std::size_t got, std::size_t want) { return got <= want; });
}

base::Error RepoNameOnly(const std::string& repo) {
  if (repo.find('/') == std::string::npos) return {};
  return errs::Usagef(
      "--repo takes the repository name only (got %q); on Tavrin Cloud the owner comes from the profile, set it with "
      "--owner",
      repo);
}

std::unique_ptr<Command> Group(const std::string& use, const std::string& short_help,
                               std::vector<std::unique_ptr<Command>> subcommands) {
  auto group = std::make_unique<Command>();
  group->Use = use;
  group->Short = short_help;
  group->Args = NoArgs();
  // Run without a subcommand, a group prints its help; any stray argument has already been refused
  // by NoArgs.
  group->Run = [](Command& cmd, const std::vector<std::string>&) { return cmd.Help(); };
  for (auto& sub : subcommands) group->AddCommand(std::move(sub));
  return group;
}

}  // namespace tav::cmdutil
