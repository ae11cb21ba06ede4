// The Cargo format: `tav cargo setup` adds the alternative registry
// "tavrin" to .cargo/config.toml and has `cargo login` store the token.
#pragma once

#include "format/format.h"

namespace tav::cargo {

class Format : public format::Format, public format::Setuper {
 public:
  std::string Name() const override { return "cargo"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
};

// "sparse+" registry[/owner]/repo/
base::Result<std::string> indexURL(const format::SetupRequest& req);

}  // namespace tav::cargo
