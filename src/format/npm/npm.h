// The npm format: `tav npm setup` writes the registry and its token entry
// into an .npmrc.
#pragma once

#include "format/format.h"

namespace tav::npm {

class Npm : public format::Format, public format::Setuper {
 public:
  std::string Name() const override { return "npm"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
};

// The .npmrc key that carries the token for a registry address:
// "//host[:port]/path/:_authToken".
base::Result<std::string> authKeyOf(const std::string& registry);

}  // namespace tav::npm
