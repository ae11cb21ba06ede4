// The parsed global flags of one invocation.
#pragma once

#include <optional>
#include <string>

namespace tav::cmdutil {

struct GlobalOptions {
  std::string Hostname;
  std::string Type;    // "", "os" or "cloud"
  std::string Output;  // "", "table", "json" or "yaml"
  std::string JQ;
  std::string APIURL;
  std::string RegistryURL;
  std::string WebURL;
  // Absent (flag not given), pinned to the empty text (--owner=), or a name.
  std::optional<std::string> Owner;
  bool NoInput = false;
  bool Yes = false;
  bool Debug = false;
  bool NoColor = false;
  bool Insecure = false;
  std::string CAFile;
  bool InsecureStorage = false;
};

}  // namespace tav::cmdutil
