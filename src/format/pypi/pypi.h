// The PyPI format: `tav pypi setup` adds the server tavrin-default to the
// user's .pypirc for twine.
#pragma once

#include "format/format.h"

namespace tav::pypi {

class Format : public format::Format, public format::Setuper {
 public:
  std::string Name() const override { return "pypi"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
};

// registry[/owner]/repo, the URL twine uploads to.
base::Result<std::string> repositoryURL(const format::SetupRequest& req);

}  // namespace tav::pypi
