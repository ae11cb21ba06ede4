// The entry of tav: the root command with its global flags, the command
// groups, and the single place where a failed invocation is reported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmdutil/factory.h"
#include "command/command.h"

namespace tav::cli {

// Runs tav on the process arguments (without the program name) under a
// context cancelled by the interrupt and terminate signals; the error (if
// any) has been reported already.
base::Error Execute(const std::vector<std::string>& args);

// The steps of Execute, for tests: execute stores ctx in the Factory, builds
// the root command and runs it; a failure is reported once.
base::Error execute(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& factory,
                    const std::vector<std::string>& args);
std::unique_ptr<command::Command> newRootCmd(const std::shared_ptr<cmdutil::Factory>& factory);
// The root with only the fixed group named only (every group when empty or
// unknown).
std::unique_ptr<command::Command> newRootCmd(const std::shared_ptr<cmdutil::Factory>& factory, std::string_view only);
// The fixed group that args run or complete inside, when the rest of the tree
// cannot matter to them; empty otherwise (help, suggestions, flags before the
// command, the format groups).
std::string_view soleGroup(const std::vector<std::string>& args);
// Whether args print the root's help and nothing else (no arguments, --help,
// -h, help).
bool rootHelpOnly(const std::vector<std::string>& args);
// The root with a stand-in for each command under it: enough for the root's
// own help, which lists names and summaries only.
std::unique_ptr<command::Command> newRootOutline(const std::shared_ptr<cmdutil::Factory>& factory);
void reportError(cmdutil::Factory& factory, const base::Error& err);

}  // namespace tav::cli
