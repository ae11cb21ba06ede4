// Small archives for fixtures, built member by member: tar, tar.gz and zip.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testutil/gzip.h"

namespace tav::testutil {

// Members of a tar: (name, data) in order.
using TarMembers = std::vector<std::pair<std::string, std::string>>;

// A ustar archive of regular files, ended by its two zero blocks.
std::string Tar(const TarMembers& members);
// Gzip of Tar.
std::string Tgz(const TarMembers& members);

struct ZipMember {
  std::string Name;
  std::string Data;
  bool Stored = false;  // else deflated
};

// Raw deflate of data: a gzip stream without its header and trailer.
std::string Deflate(const std::string& data);
// A zip archive with UTF-8 names and a central directory, as common packers
// write it.
std::string Zip(const std::vector<ZipMember>& members);

}  // namespace tav::testutil
