// The order in which the YAML files list their keys.
#pragma once

#include <string_view>

namespace tav::config {

// Character order, except that runs of digits compare by their value and
// letters sort after the other characters ("host2" < "host10").
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace tav::config
