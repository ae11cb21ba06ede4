// Tavrin Cloud tools: webhooks, proxy upstreams, the cache and collaborators.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

std::vector<Tool> cloudTools(const Deps&) { return {}; }

}  // namespace tav::mcpserver
