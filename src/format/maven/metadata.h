// What the Maven format reads from an artifact's maven-metadata.xml, and
// the version it picks from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tav::maven {

// The most of a maven-metadata.xml that is read, in bytes.
inline constexpr int64_t kMetadataCap = 16777216;

// "versioning" with "release", "latest" and the "version" entries of
// "versions" in document order, below a document element of any name.
struct metadata {
  std::string Release, Latest;
  std::vector<std::string> Versions;
};

// Faults of the document are XMLErrors (xmltexts.h).
base::Result<metadata> parseMetadata(const std::string& doc);
// The trimmed release, else the trimmed latest, else the trimmed last listed
// version (not the highest); "maven-metadata.xml lists no version; pass
// --version" when all are empty.
base::Result<std::string> chooseVersion(const metadata& m);

}  // namespace tav::maven
