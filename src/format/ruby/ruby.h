// The RubyGems format: `tav ruby setup` stores an API key for the gem tool
// in ~/.gem/credentials and prints the Bundler and gem push steps.
#pragma once

#include "format/format.h"

namespace tav::ruby {

class Ruby : public format::Format, public format::Setuper {
 public:
  std::string Name() const override { return "ruby"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
};

}  // namespace tav::ruby
