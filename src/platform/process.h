// Child processes: an argument vector, never a shell string.
//
//   auto out = platform::RunCombined(ctx, *cosign, {"verify-blob", ...});
//   auto path = platform::LookPath("cargo");   // platform/exec.h, before any change of directory
//   base::Error err = platform::RunProcess(ctx, {.Path = *path, .Argv = {"cargo", "login"},
//       .Dir = root, .Env = env, .Stdin = token + "\n"}, out);
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

// The process's environment as NAME=value entries.
std::vector<std::string> Environ();

// entries laid over base: an entry replaces the one of the same name.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::vector<std::string>& entries);

struct ProcessSpec {
  std::string Path;               // absolute, from LookPath (platform/exec.h)
  std::vector<std::string> Argv;  // Argv[0] is the program's name
  std::string Dir;                // empty: the current directory
  std::vector<std::string> Env;   // the whole environment
  std::string Stdin;              // the whole standard input; empty: /dev/null
};

// Runs the child to its end; its standard output and error both go to out,
// in the pieces it writes them. A cancelled context kills the child. A
// failure to start, or an exit other than status 0, is the error.
base::Error RunProcess(const base::Context& ctx, const ProcessSpec& spec, base::Writer& out);

// Runs path with args (argv[0] is path) in this process's environment,
// standard input from /dev/null, and gives its standard output and standard
// error together (at most 1 MiB of them; the rest is read and dropped). The
// child leads its own process group with every signal at its default. A
// non-zero exit, a signal or a failure to start is an error; the program
// and what it started are killed when ctx ends.
struct CombinedResult {
  std::string Output;
  base::Error Err;
};
CombinedResult RunCombined(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args);

}  // namespace tav::platform
