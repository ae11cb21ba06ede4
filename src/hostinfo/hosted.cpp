#include "hostinfo/hosted.h"

#include <array>
#include <utility>

namespace tav::hostinfo {

// The hosted service's addresses, kept in this one place: for each
// environment its web, API and registry host all map to that environment.
const URLs* FindHosted(std::string_view lower_name) {
  static const URLs& production = *new URLs{
      "https://api.tavrin.cloud",       // API
      "https://registry.tavrin.cloud",  // registry
      "https://tavrin.cloud",           // web
  };
  static const URLs& development = *new URLs{
      "https://api.dev.tavrin.cloud",
      "https://registry.dev.tavrin.cloud",
      "https://dev.tavrin.cloud",
  };
  static const std::array<std::pair<std::string_view, const URLs*>, 6> table = {{
      {"tavrin.cloud", &production},
      {"api.tavrin.cloud", &production},
      {"registry.tavrin.cloud", &production},
      {"dev.tavrin.cloud", &development},
      {"api.dev.tavrin.cloud", &development},
      {"registry.dev.tavrin.cloud", &development},
  }};
  for (const auto& [name, urls] : table) {
    if (name == lower_name) return urls;
  }
  return nullptr;
}

}  // namespace tav::hostinfo
