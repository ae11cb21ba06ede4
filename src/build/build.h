// Facts of the running program, stamped in when it is built.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tav::build {

struct Info {
  std::string Version;
  std::string Commit;
  std::string Date;
  std::string ToolchainVersion;
};

// JSON members version, commit, date, toolchainVersion, in that order.
void to_json(nlohmann::ordered_json& j, const Info& info);

Info Current();

}  // namespace tav::build
