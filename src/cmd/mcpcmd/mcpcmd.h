// The mcp command: the MCP server on standard input and output, and
// `mcp tools`, the list of its tools.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmdutil/factory.h"
#include "command/command.h"
#include "format/registry.h"
#include "mcpserver/mcpserver.h"

namespace tav::mcpcmd {

// registry: the program's formats, for the client-setup preview; null
// leaves get_client_setup without a planner.
std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory,
                                      const format::Registry* registry);

// Where a client-setup preview finds the home and working directories;
// absent members mean the operating system's.
struct SetupEnv {
  std::function<base::Result<std::string>()> Home;
  std::function<base::Result<std::string>()> Getwd;
};

// What `tav <format> setup` would do for the request, planned without
// writing or reading the user's files; the repository is read once to check
// that it exists.
base::Result<mcpserver::ClientSetup> PreviewClientSetup(const base::Context& ctx,
                                                        const std::shared_ptr<cmdutil::Factory>& f,
                                                        const format::Registry& registry, const SetupEnv& env,
                                                        const mcpserver::ClientSetupRequest& req);

// The whoami tool's facts from the profile, the credential and the panel.
mcpserver::Identity identity(const std::string& host, const std::string& product, const std::string& api_url,
                             const api::Identity& panel, const std::string& credential_type);

// The class of a credential as the whoami tool names it.
std::string credentialType(const std::string& kind, const std::string& value);

}  // namespace tav::mcpcmd
