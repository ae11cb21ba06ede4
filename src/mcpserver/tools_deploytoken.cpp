// Tools of deploy tokens, the account usage and client setup.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> deployTokenTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
