// The mcp command: the MCP server on standard input and output, and
// `mcp tools`, the list of its tools.
#pragma once

#include <memory>

#include "cmdutil/factory.h"
#include "command/command.h"
#include "mcpserver/mcpserver.h"

namespace tav::mcpcmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

// The whoami tool's facts from the profile, the credential and the panel.
mcpserver::Identity identity(const std::string& host, const std::string& product, const std::string& api_url,
                             const api::Identity& panel, const std::string& credential_type);

// The class of a credential as the whoami tool names it.
std::string credentialType(const std::string& kind, const std::string& value);

}  // namespace tav::mcpcmd
