// The Maven format: `tav maven setup` writes a server entry with the
// account name and the token into the user's settings.xml and shows the
// pom.xml entries that go with it.
#pragma once

#include "format/format.h"

namespace tav::maven {

class Maven : public format::Format, public format::Setuper {
 public:
  std::string Name() const override { return "maven"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
};

// The manual step with the repository blocks of pom.xml.
std::string pomSnippet(const std::string& repo_url);

}  // namespace tav::maven
