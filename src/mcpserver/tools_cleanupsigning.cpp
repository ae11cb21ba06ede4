// Tools of Docker cleanup and Maven signing keys.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> cleanupSigningTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
