// Setup requests and plans. A setup is computed in two halves: the caller
// (the setup command or the MCP preview) turns the user's choices into a
// SetupRequest; the format's PlanSetup turns the request into a SetupPlan,
// which ApplyPlan (apply.h) carries out or PreviewSetup renders.
//
//   auto req = format::NewSetupRequest("npm", npm.Traits(), {.Scope = "user", .Repo = "web",
//       .Home = home, .RegistryURL = url, .TokenEnv = "TAVRIN_TOKEN"});
//   auto plan = npm.PlanSetup(ctx, *req);
//   if (base::Error err = plan->Validate(input.Token)) ...   // a plain token only on stdin
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "format/format.h"
#include "mergefile/mutation.h"

namespace tav::format {

// The format's target for the scope, or the usage error naming the scopes
// it supports.
base::Result<SetupTarget> CheckScope(const std::string& name, const Scope& scope, const Traits& traits);
// Nothing when embed is set or the client can read an environment variable;
// otherwise the usage error that asks for --embed-token.
base::Error CheckToken(const std::string& name, const SetupTarget& target, bool embed, const Traits& traits);
base::Result<SetupRequest> NewSetupRequest(const std::string& name, const Traits& traits, const SetupInput& in);

}  // namespace tav::format
