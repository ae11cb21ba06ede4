// Carrying out a setup plan: every file change through the file editor
// (diff, question, backup, atomic write), then every command (shown,
// confirmed, run with its token on standard input only), then the manual
// steps as a numbered list. PreviewSetup is the read-only twin for the MCP
// server.
//
//   auto out = format::ApplyPlan(ctx, ios, dry_run, print, yes, runner, confirm, plan);
//   if (out.Err) return out.Err;
//   bool wrote = std::any_of(out.Results.begin(), out.Results.end(), [](auto& r) { return r.Written; });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "format/format.h"
#include "format/setup.h"
#include "iostreams/iostreams.h"
#include "mergefile/engine.h"

namespace tav::format {

// The runner that starts the plan's programs as child processes. The
// program is looked up on the search path before anything else, and a
// result relative to the working directory is refused.
class ExecRunner : public CommandRunner {
 public:
  base::Error Run(const base::Context& ctx, const Command& cmd, base::Writer& out) override;
};

// Asks a yes/no question: (false, no error) is a refusal; an error means the
// question could not be asked or answered.
using ConfirmFunc = std::function<std::pair<bool, base::Error>(const std::string& question)>;

struct ApplyOutcome {
  std::vector<mergefile::Result> Results;  // one per file change handled, the failing one included
  std::vector<std::string> CommandsRun;    // display texts of the commands that ran
  bool Declined = false;                   // a change or a command was refused or left to the user
  base::Error Err;
};

// runner may be null (ExecRunner); confirm may be empty (commands are then
// shown for the user to run). Everything for people goes to standard error.
ApplyOutcome ApplyPlan(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios, bool dry_run,
                       bool print, bool yes, CommandRunner* runner, const ConfirmFunc& confirm, const SetupPlan& plan);

// The same over the file editor's own streams (tests and the MCP server).
ApplyOutcome ApplyPlanTo(const base::Context& ctx, const mergefile::Streams& streams, bool dry_run, bool print,
                         bool yes, CommandRunner* runner, const ConfirmFunc& confirm, const SetupPlan& plan);

struct PreviewFile {
  std::string Path;
  std::string Content;  // what the change makes of an empty file, secrets replaced
};

struct SetupPreview {
  std::vector<PreviewFile> Files;
  std::vector<std::string> Commands;
  std::vector<std::string> Manual;
};

// Builds the request, plans, checks and renders each file change against an
// empty file with every secret replaced by "<redacted>". Writes, asks and
// runs nothing.
base::Result<SetupPreview> PreviewSetup(const base::Context& ctx, const Format& f, const Setuper& setuper,
                                        const SetupInput& in);

// Every value of a key that holds a secret (_authToken, password, token,
// api_key, ClearTextPassword, a "Basic ..." credential ...) replaced by
// "[REDACTED]", line by line; references to environment variables are left
// visible. Used on diffs and printed files, which may show secrets that
// were in the file before this run.
std::string MaskSecretValues(std::string_view text);

}  // namespace tav::format
