// Running other programs: found on PATH, started with an argument vector
// (never a shell), bound to a context.
//
//   auto cosign = platform::LookPath("cosign");
//   auto out = platform::RunCombined(ctx, *cosign, {"verify-blob", ...});
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tav::platform {

// The absolute path of an executable file named name in a directory of
// PATH; a name with a "/" is checked as it is. Relative results are
// refused: a PATH entry of "" or "." never finds a program in the working
// directory.
base::Result<std::string> LookPath(const std::string& name);

// Runs path with args (argv[0] is path), standard input from /dev/null,
// and gives its standard output and standard error together (at most
// 1 MiB of them; the rest is read and dropped). A non-zero exit, a signal
// or a failure to start is an error; the program is killed when ctx ends.
struct CombinedResult {
  std::string Output;
  base::Error Err;
};
CombinedResult RunCombined(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args);

}  // namespace tav::platform
