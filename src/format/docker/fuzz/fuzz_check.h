// The properties the fuzz targets of the image model check, shared by the
// libFuzzer driver and the corpus replay under ctest. Check returns "" when
// every property holds, else what broke.
//
//   manifest   parseManifest under each handled media type (and none): an
//              accepted index has children that pass checkDescriptor, an
//              accepted image a config and layers that do; a descriptor
//              written and read again keeps its fields
//   challenge  WWW-Authenticate values (one per line): every challenge has a
//              scheme, every parameter name is lower case
//   link       Link values (one per line): a next page is a text of the input
//   reference  "name\nversion": an accepted reference passes the image-name
//              and reference checks, and its layout name stays one file name
//   platform   an accepted platform parses again from its text form into an
//              equal one with the same text (normalising twice changes nothing)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/docker/docker.h"
#include "format/docker/manifest.h"
#include "format/docker/pull.h"
#include "format/ociutil/ociutil.h"
#include "httpx/challenge.h"

namespace tav::docker::fuzz {

inline std::vector<std::string> Lines(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= data.size()) {
    auto nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    out.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string CheckManifest(std::string_view data) {
  std::vector<std::string> types = manifestMediaTypes();
  types.push_back("");
  types.push_back("application/json");
  for (const auto& given : types) {
    auto pm = parseManifest(data, given);
    if (!pm.ok()) continue;
    std::vector<descriptor> all = pm->Kind == manifestKind::kIndex ? pm->Children : pm->Layers;
    if (pm->Kind == manifestKind::kIndex && all.empty()) return "an index without children was accepted";
    if (pm->Kind == manifestKind::kImage) all.push_back(pm->Config);
    for (const auto& d : all) {
      if (checkDescriptor(d)) return "an accepted manifest holds a bad descriptor";
      std::string text = writeDescriptor(d);
      auto v = json::Parse(text);
      if (!v.ok()) return "a written descriptor is not JSON";
      descriptor back = readDescriptor(*v);
      if (back.Digest != d.Digest || back.Size != d.Size || back.MediaType != d.MediaType) {
        return "a descriptor changed on its way through JSON";
      }
      if (static_cast<bool>(back.Platform) != static_cast<bool>(d.Platform)) return "a platform was lost";
    }
    auto sel = selectPlatform(pm->Children, hostPlatform());
    (void)sel;
  }
  return "";
}

inline std::string CheckChallenge(std::string_view data) {
  for (const auto& c : httpx::ParseChallenges(Lines(data))) {
    if (c.Scheme.empty()) return "a challenge without a scheme";
    for (const auto& [name, value] : c.Params) {
      if (name.empty()) return "a parameter without a name";
      for (char ch : name) {
        if (ch >= 'A' && ch <= 'Z') return "a parameter name in upper case";
      }
    }
  }
  return "";
}

inline std::string CheckLink(std::string_view data) {
  std::string next = ociutil::NextLink(Lines(data));
  if (!next.empty() && data.find(next) == std::string_view::npos) return "a next page that is not in the input";
  return "";
}

inline std::string CheckReference(std::string_view data) {
  auto nl = data.find('\n');
  std::string name(data.substr(0, nl));
  std::string version(nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1));
  auto got = splitImageRef(name, version);
  if (!got.ok()) return "";
  if (checkImage(got->first)) return "an accepted image name fails the name check";
  if (ociutil::CheckReference(got->second)) return "an accepted reference fails the reference check";
  std::string layout = layoutName(got->first, got->second);
  if (layout.empty() || layout == "." || layout == ".." || layout.find('/') != std::string::npos ||
      layout.find('\0') != std::string::npos) {
    return "a layout name that is not one file name";
  }
  return "";
}

inline std::string CheckPlatform(std::string_view data) {
  auto p = parsePlatform(data);
  if (!p.ok()) return "";
  auto again = parsePlatform(p->String());
  if (!again.ok()) return "the text form of a platform does not parse";
  if (!again->equal(*p) || again->String() != p->String()) return "normalising twice changed the platform";
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "manifest") return CheckManifest(data);
  if (target == "challenge") return CheckChallenge(data);
  if (target == "link") return CheckLink(data);
  if (target == "reference") return CheckReference(data);
  if (target == "platform") return CheckPlatform(data);
  return "unknown fuzz target";
}

}  // namespace tav::docker::fuzz
