// The NuGet v3 transfer pieces behind `tav push nuget` and `tav download
// nuget`: the service index and its resources, NuGet versions and the package
// identity inside a .nupkg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/url.h"

namespace tav::nuget {

inline constexpr int64_t kMaxNuspec = 4194304;
inline constexpr int64_t kMaxServiceIndex = 1048576;
inline constexpr int64_t kMaxVersionList = 8388608;

// ---- the service index ----

struct resource {
  std::string ID;                  // @id as written
  std::string Type;                // the raw JSON of @type
  std::vector<std::string> types;  // the type texts read from it
};

struct serviceIndex {
  base::url::URL url;  // where the index was read from
  std::vector<resource> Resources;

  // The absolute address of the resource of that type: the first one of
  // exactly that version, else the first of any version; never another
  // origin than the index's.
  base::Result<std::string> find(const std::string& type_name, const std::string& type_version) const;
  // One @id resolved against the index's address, fragment dropped, on the
  // index's origin.
  base::Result<std::string> resolve(const std::string& id, const std::string& type_name) const;
};

base::Result<serviceIndex> parseServiceIndex(std::string_view body, const std::string& index_url);

// ---- ids and versions ----

std::string NormalizeID(std::string_view id);

// ---- the package ----

struct identity {
  std::string ID, Version;
};

// The id and version of a .nuspec's package/metadata (local names; any
// namespace), trimmed.
base::Result<identity> nuspecIdentity(std::string_view xml);
// The id and version of the .nupkg at path, from its one root .nuspec.
base::Result<identity> readIdentity(const base::Context& ctx, const std::string& path);

// ---- downloading ----

// The chosen version, in normal form, among the listed texts.
base::Result<std::string> pickVersion(const std::vector<std::string>& listed, const std::string& id,
                                      const std::string& requested);
// The texts for a message: at most ten, then ", ...".
std::string versionList(const std::vector<std::string>& texts);

}  // namespace tav::nuget
