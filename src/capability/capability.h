// The capability catalogue: every operation the MCP server offers as a tool,
// with its tier, the token scope it needs, the panel routes it calls and the
// surfaces that offer it. The program reads only the tiers; the rest is
// documentation kept beside the code and held to Check's rules.
//
//   for (const capability::Capability& c : capability::All()) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tav::capability {

// "R" reads, "W" changes what can be changed back, "D" deletes or revokes,
// "X" is high impact.
using Tier = std::string;
// "available", "planned" or "never".
using State = std::string;

// Presence of an operation on one surface.
struct Surface {
  capability::State State;
  std::string Command;  // cli: the tav command, without the program name
  std::string Tool;     // mcp: the tool name
  bool HighImpact = false;
};

struct Capability {
  std::string ID;
  std::string Title;
  capability::Tier Tier;
  std::string Scope;  // "", "repo:read", "repo:write" or "repo:manage"
  std::vector<std::string> Routes;
  Surface CLI;
  Surface MCP;
  Surface Remote;
};

// Every row of the compiled-in document, in document order, read afresh on
// each call. A broken document is a fault of the build: All throws
// std::logic_error "capability: <error>".
std::vector<Capability> All();

// Decodes a document (members matched without regard to case, unknown
// members skipped) and checks its rows.
base::Result<std::vector<Capability>> Parse(std::string_view document);

// The consistency rules; no error when every row keeps them.
base::Error Check(const std::vector<Capability>& rows);

// The row whose MCP tool is name, or nullptr.
const Capability* FindTool(const std::vector<Capability>& rows, std::string_view name);

}  // namespace tav::capability
