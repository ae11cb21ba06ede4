// An index of a tar file by member name, for reading members at random:
// each regular member is found by the offset of its data inside the file
// and its size, so nothing is unpacked and a member can be read as often as
// needed. Headers are read one after another (ustar, pax "x" and "g", GNU
// long names, base-256 sizes); member data is skipped, never read.
//
//   auto idx = archive::IndexTar(*file, file->Size());
//   if (!idx.ok()) return idx.error();       // a damaged or truncated tar
//   if (auto m = idx->Resolve("./blobs/sha256/ab..")) read m->Size bytes at m->Off
//
// Everything the headers say is bounded: names, link targets, pax records
// and long names have caps, sizes must be non-negative 64-bit numbers whose
// data lies inside the file, and the index holds at most 200,000 names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/readat.h"

namespace tav::archive {

// One name of the index: a regular member (Link empty) or a link to another
// name (Off and Size 0).
struct TarEntry {
  int64_t Off = 0;   // of the member's data inside the tar file
  int64_t Size = 0;  // of the member's data
  std::string Link;  // cleaned target of a hard or symbolic link
};

struct TarLimits {
  int64_t MaxNames = 200000;           // names kept in the index
  int64_t MaxNameBytes = 4096;         // one name or link target
  int64_t MaxExtended = 1 << 20;       // one pax record block or GNU long name
  int64_t MaxTotalNames = 64LL << 20;  // names and link targets of the whole index
};

// At most this many look-ups resolve one name: four links are followed.
inline constexpr int kMaxLinkLookups = 5;

class TarIndex {
 public:
  // The regular member that name (cleaned) is, or leads to through at most
  // four links inside the index; nullopt when it is missing or the chain is
  // longer.
  std::optional<TarEntry> Resolve(std::string_view name) const;
  const std::map<std::string, TarEntry>& Entries() const { return entries_; }

 private:
  friend base::Result<TarIndex> IndexTar(const platform::ReaderAt&, int64_t, const TarLimits&);
  std::map<std::string, TarEntry> entries_;
};

// Indexes the first size bytes of r as a tar file. An empty file gives an
// empty index. Errors: a damaged header, a truncated file, "%s is a sparse
// file, which an image archive does not hold", "the archive has too many
// entries", and the caps of TarLimits.
base::Result<TarIndex> IndexTar(const platform::ReaderAt& r, int64_t size, const TarLimits& limits = {});

// A member name as the index keeps it: backslashes become "/", then the
// path is cleaned lexically ("./a//b/../c/" is "a/c"; "" is ".").
std::string CleanTarName(std::string_view name);

}  // namespace tav::archive
