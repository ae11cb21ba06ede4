// Finding other programs on PATH; platform/process.h runs them.
//
//   auto cosign = platform::LookPath("cosign");
#pragma once

#include <string>

#include "base/result.h"

namespace tav::platform {

// The absolute path of an executable file named name in a directory of
// PATH; a name with a "/" is checked as it is. Relative results are
// refused: a PATH entry of "" or "." never finds a program in the working
// directory.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace tav::platform
