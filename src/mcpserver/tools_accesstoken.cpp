// Tools of access tokens.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> accessTokenTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
