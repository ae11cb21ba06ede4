// The properties the fuzz targets of the NuGet transfer check, shared by the
// libFuzzer driver and the corpus replay under ctest. Check returns "" when
// every property holds, else what broke.
//
//   version  an accepted version's normal form parses again into an equal
//            version with the same normal form; compare is reflexive and
//            antisymmetric against a few fixed versions
//   nuspec   an accepted .nuspec gives a non-empty, trimmed id and version
//   index    every address an index gives for the two resources parses and
//            has the index's origin, and no fragment
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "format/nuget/transfer.h"
#include "httpx/errors.h"
#include "version/nuget.h"

namespace tav::nuget::fuzz {

inline int Sign(int v) { return (v > 0) - (v < 0); }

inline std::string CheckVersion(std::string_view data) {
  auto v = version::ParseNuGet(std::string(data));
  if (!v.ok()) return "";
  std::string normal = version::NuGetNormalForm(*v);
  auto again = version::ParseNuGet(normal);
  if (!again.ok()) return "a normal form does not parse";
  if (version::CompareNuGet(*v, *again) != 0) return "a normal form is another version";
  if (version::NuGetNormalForm(*again) != normal) return "normalising twice changes the text";
  if (version::CompareNuGet(*v, *v) != 0) return "a version differs from itself";
  for (const char* other : {"0.0.0", "1.0.0", "1.0.0-alpha", "1.0.0-2", "99999999999999999999.0"}) {
    auto o = version::ParseNuGet(other);
    if (Sign(version::CompareNuGet(*v, *o)) != -Sign(version::CompareNuGet(*o, *v)))
      return "compare is not antisymmetric";
  }
  return "";
}

inline std::string CheckNuspec(std::string_view data) {
  auto id = nuspecIdentity(data);
  if (!id.ok()) return "";
  for (const std::string* s : {&id->ID, &id->Version}) {
    if (s->empty()) return "an empty id or version was accepted";
    if (base::TrimSpace(*s) != *s) return "an id or version keeps white space";
  }
  return "";
}

inline std::string CheckIndex(std::string_view data) {
  const std::string url = "https://r.example/acme/nuget/v3/index.json";
  auto index = parseServiceIndex(data, url);
  if (!index.ok()) return "";
  auto base_url = base::url::Parse(url);
  for (auto [type, version] : {std::pair{"PackagePublish", "2.0.0"}, std::pair{"PackageBaseAddress", "3.0.0"}}) {
    auto found = index->find(type, version);
    if (!found.ok()) continue;
    auto u = base::url::Parse(*found);
    if (!u.ok()) return "a found address does not parse";
    if (!httpx::SameOrigin(*u, *base_url)) return "a found address leaves the origin";
    if (!u->fragment.empty()) return "a found address keeps its fragment";
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "version") return CheckVersion(data);
  if (target == "nuspec") return CheckNuspec(data);
  if (target == "index") return CheckIndex(data);
  return "unknown target";
}

}  // namespace tav::nuget::fuzz
