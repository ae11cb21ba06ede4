// The commands of the repo group, built from the Factory.
#pragma once

#include <memory>
#include <vector>

#include "api/records.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "render/render.h"

namespace tav::repocmd {

std::unique_ptr<command::Command> newUpdate(const std::shared_ptr<cmdutil::Factory>& f);
std::unique_ptr<command::Command> newSettings(const std::shared_ptr<cmdutil::Factory>& f);
std::unique_ptr<command::Command> newUsers(const std::shared_ptr<cmdutil::Factory>& f);
std::unique_ptr<command::Command> newRetention(const std::shared_ptr<cmdutil::Factory>& f);

// The table of one repository with its settings.
std::vector<render::Column<api::RepoDetail>> detailCols();

}  // namespace tav::repocmd
