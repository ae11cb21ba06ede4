// Reading an npm package tarball: gzip with a cap on what it unpacks to, a
// small tar reader, and the facts a publish needs (package.json members,
// README, size and digests of the file as it lies on disk).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::npm {

// At most this much is unpacked from one tarball: a gzip bomb ends in an
// error, not in exhausted memory or disk.
inline constexpr int64_t kMaxUnpacked = int64_t{2} << 30;
inline constexpr int64_t kMaxManifest = 4194304;
inline constexpr int64_t kMaxReadme = 1048576;

struct TarballFacts {
  std::map<std::string, std::string> Manifest;  // member name -> raw JSON text
  bool HasManifest = false;
  std::string Readme;
  std::string ReadmeFilename;
  int64_t Size = 0;
  std::string Shasum;     // hex SHA-1 of the file
  std::string Integrity;  // "sha512-" + base64 SHA-512 of the file
};

// Reads and checks the tarball at path. The usage errors name the file.
base::Result<TarballFacts> InspectTarball(const base::Context& ctx, const std::string& path,
                                          int64_t max_unpacked = kMaxUnpacked);

}  // namespace tav::npm
