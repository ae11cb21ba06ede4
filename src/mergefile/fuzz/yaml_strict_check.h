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

#include "mergefile/driver.h"
#include "mergefile/fuzz/fuzz_check.h"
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
  // The editor edits the text as it does when libyaml reads it: after a
  // byte-order mark and a comment line, which the strict reader leaves to
  // libyaml, the same bytes follow them, or the same error comes. (Lines
  // the editor writes end as the text's first line does: the outcomes are
  // compared with LF for CRLF.)
  const std::string prefix = "\xEF\xBB\xBF# c\n";
  const std::string other = prefix + std::string(text);
  if (yaml_internal::ReadStrict(other)) return "the strict reader reads a byte-order mark";
  const Driver& d = *Drivers().at("yaml");
  auto edit = [&d](std::string_view t, const std::vector<Mutation>& muts) -> std::pair<bool, std::string> {
    auto doc = d.Parse(t);
    if (!doc.ok()) return {false, doc.error().Message()};
    auto applied = d.Apply(*doc, muts);
    if (!applied.ok()) return {false, applied.error().Message()};
    auto out = d.Serialize(**applied);
    return {out.ok(), out.ok() ? *out : out.error().Message()};
  };
  auto lf = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\r' || i + 1 == s.size() || s[i + 1] != '\n') out += s[i];
    }
    return out;
  };
  for (const auto& muts : MutationsFor("yaml", text)) {
    auto strict = edit(text, muts), lib = edit(other, muts);
    if (strict.first) strict.second = prefix + strict.second;
    strict.second = lf(strict.second);
    lib.second = lf(lib.second);
    if (strict != lib) return muts.front().String() + ": " + strict.second + " / when libyaml reads it: " + lib.second;
  }
  return {};
}

}  // namespace tav::mergefile::fuzz
