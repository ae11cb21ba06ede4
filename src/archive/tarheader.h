// The pieces of the tar format that every tar reader here shares: one
// 512-byte header block (checksum, octal and base-256 numbers, the ustar
// name prefix) and the records of a pax extended header. The index by
// offset (tarindex.h) and the stream reader (tarstream.h) both read their
// headers through these, so a header means the same to both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tav::archive {

inline constexpr int64_t kTarBlock = 512;

// The bytes that pad n bytes of member data to whole blocks.
inline int64_t TarPadding(int64_t n) { return (kTarBlock - n % kTarBlock) % kTarBlock; }

// A numeric field: octal digits with spaces and NULs around them (none at
// all is 0), or base-256 when the high bit of the first byte is set.
// nullopt for other bytes, a negative base-256 number, or more than fits in
// an int64_t.
std::optional<int64_t> ParseTarNumber(std::string_view field);

// What one header block says, as stored.
struct TarHeader {
  std::string Name;      // the name field, after the ustar prefix and a "/" when there is one
  std::string LinkName;  // the link name field
  char Typeflag = '\0';
  int64_t Size = 0;  // the size field
};

enum class TarHeaderFault { kNone, kChecksum, kSize };

// True when all of the block is zero bytes: the end of a tar archive.
bool TarZeroBlock(std::string_view block);

// Reads a block of kTarBlock bytes into out. The checksum is checked first
// (kChecksum: neither the unsigned nor the signed sum matches), then the
// size field (kSize: it is no number ParseTarNumber takes).
TarHeaderFault ParseTarHeader(std::string_view block, TarHeader& out);

// What pax "x" records say about the next member.
struct PaxFields {
  std::optional<std::string> Path, LinkPath;
  std::optional<int64_t> Size;
  bool Sparse = false;  // a "GNU.sparse." record was there
};

// Reads the records "<len> <key>=<value>\n" of a pax header into into (or
// only checks them when into is null). Errors: "invalid pax record" (a
// length that does not frame the record, no "=", no newline, a NUL in a
// path) and "invalid size %q in a pax header".
base::Error ParsePaxRecords(std::string_view data, PaxFields* into);

}  // namespace tav::archive
