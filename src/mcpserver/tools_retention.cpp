// Tools of retention policies.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> retentionTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
