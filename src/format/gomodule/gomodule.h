// The Go module format: `tav go setup` points GOPROXY at the repository
// with `go env -w` and prints the .netrc and checksum-database steps.
#pragma once

#include "format/format.h"

namespace tav::gomodule {

class Go : public format::Format, public format::Setuper, public format::SetupNoter {
 public:
  std::string Name() const override { return "go"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::string SetupNote() const override;
};

// The manual step that adds the proxy host's credentials to ~/.netrc.
std::string netrcStep(const format::SetupRequest& req);

}  // namespace tav::gomodule
