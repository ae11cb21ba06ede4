// Whether the daily update notice is on.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tav::update {

// False when config.yml stores update_notice: false; otherwise true unless
// TAVRIN_NO_UPDATE_NOTICE (trimmed, any case) is something other than
// empty, "0" or "false".
bool NoticeOn(std::optional<bool> setting, const std::function<std::string(const std::string&)>& getenv);

}  // namespace tav::update
