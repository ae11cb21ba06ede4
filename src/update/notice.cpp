#include "update/notice.h"

#include "base/strings.h"

namespace tav::update {

bool NoticeOn(std::optional<bool> setting, const std::function<std::string(const std::string&)>& getenv) {
  if (setting.has_value() && !*setting) return false;
  std::string v = base::ToLower(base::TrimSpace(getenv("TAVRIN_NO_UPDATE_NOTICE")));
  return v.empty() || v == "0" || v == "false";
}

}  // namespace tav::update
