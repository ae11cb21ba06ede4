/*
 * Scans the Link header values in order and returns the target of the first part marked
 * rel="next", splitting values at commas and parts at the first ';'.
 */
#include "base/strings.h"
#include "format/ociutil/ociutil.h"

namespace tav::ociutil {

std::string NextLink(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      auto semi = part.find(';');
      if (semi != std::string_view::npos) {
        std::string params;
        // Spaces are removed from the parameters, so rel = "next" matches as well.
        for (char c : part.substr(semi + 1)) {
          if (c != ' ') params.push_back(c);
        }
        if (params.find("rel=\"next\"") != std::string::npos) {
          std::string_view target = base::TrimSpace(part.substr(0, semi));
          // Only a target in angle brackets is taken; otherwise the search moves on to the next
          // part.
          if (target.size() >= 2 && target.front() == '<' && target.back() == '>') {
            return std::string(target.substr(1, target.size() - 2));
          }
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

}  // namespace tav::ociutil
