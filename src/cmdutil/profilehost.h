// The host a command works on: the one it names when it asks before a
// change ("Delete ... on registry.example?"), and the words for none.
//
//   if (base::Error err = cmdutil::ConfirmOnHost(f, "Run the policy of %q on %s now?", repo)) return err;
//   auto profile = f->Resolved();
//   if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error());
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cmdutil/factory.h"

namespace tav::cmdutil {

// The current profile's host; empty when no profile is selected.
base::Result<std::string> ProfileHost(Factory& f);

// Asks question, a format that takes the repository (%q) and then the host
// (%s), with repo and the current profile's host filled in.
base::Error ConfirmOnHost(Factory& f, const char* question, const std::string& repo);

// err as it is, but config::ErrNoHost (wrapped or not) becomes the usage
// error "no host is selected; <how> (or add a profile with `tav profile add
// <host>`)". how tells where the host is given: the flag or the variable,
// or for the MCP server "start tav mcp with --hostname or TAVRIN_HOST".
base::Error NoHostAsUsage(const base::Error& err, std::string_view how = "pass --hostname or set TAVRIN_HOST");

}  // namespace tav::cmdutil
