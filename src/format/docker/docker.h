// The Docker format: container images in a repository, reached through the
// OCI distribution protocol.
#pragma once

#include <string>

#include "base/error.h"
#include "format/format.h"

namespace tav::docker {

class Docker : public format::Format, public format::Setuper, public format::SetupNoter {
 public:
  std::string Name() const override { return "docker"; }
  format::Traits Traits() const override;
  // The client setup (setup.cpp).
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::string SetupNote() const override;
};

// Checks an image name inside a repository ("team/app"): "/"-separated
// segments of lower-case letters and digits, joined by ".", "_", "__" or a
// run of "-". A usage error otherwise.
base::Error checkImage(const std::string& name);

}  // namespace tav::docker
