// Tools that change repositories and delete packages.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> repoWriteTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
