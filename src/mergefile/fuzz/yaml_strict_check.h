// The property of the "yaml" driver's strict reader, checked by the
// libFuzzer target fuzz_driver.cpp (built by run.sh as "yamlstrict")
// and by yaml_strict_test.cpp on the kept corpora: whatever the strict
// reader accepts, libyaml accepts too and reads as the same tree (kinds,
// styles, tags, values, positions, lines), and the keys it marks as written
// after "?" are those libyaml's tokens show. What it refuses goes to libyaml,
// so nothing is checked there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mergefile/yaml_internal.h"

namespace tav::mergefile::fuzz {

// "" when the strict reader's verdict on text is sound, else what broke.
inline std::string YAMLStrictAgreement(std::string_view text) {
  auto strict = yaml_internal::ReadStrict(text);
  if (!strict) return {};
  yaml_internal::ReadResult lib = yaml_internal::ReadLibyaml(text);
  if (lib.status != strict->status) {
    return "libyaml's status is " + std::to_string(lib.status) + " (" + lib.message + "), the strict reader's " +
           std::to_string(strict->status);
  }
  if (std::string diff = yaml_internal::SameTree(lib.tree, strict->tree); !diff.empty()) return diff;
  // The keys it marks as written after "?" are those libyaml's tokens show.
  const yaml_internal::YTree& t = strict->tree;
  std::vector<std::pair<std::size_t, std::size_t>> marked;
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (t.nodes[i].explicit_key) marked.emplace_back(t.Line(t.nodes[i]), t.Column(t.nodes[i]));
  }
  if (marked != yaml_internal::ExplicitKeyStarts(text)) return "other explicit keys";
  return {};
}

}  // namespace tav::mergefile::fuzz
