// Tools of the security scans of a package version.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> scanTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
