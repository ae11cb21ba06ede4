/*
 * Builds a TarIndex from a tar file read by offset. IndexTar walks the headers from offset 0,
 * checks that each member's data and padding lie within size, and records regular files by offset
 * and size and links by their cleaned target, keyed by cleaned name. Pax 'x' and GNU 'L' and 'K'
 * headers fill a pending PaxFields that applies to the next real member and is then cleared; 'g'
 * records are only checked. TarLimits bound the entry count, extended header sizes and name bytes.
 * Resolve follows links through the finished map.
 */
#include "archive/tarindex.h"

#include "archive/tarheader.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"

namespace tav::archive {
namespace {

constexpr int64_t kBlock = kTarBlock;

// n bytes at off, inside the size the index was given: fewer is a file that
// ends early.
base::Result<std::string> ReadFull(const platform::ReaderAt& r, int64_t off, int64_t n) {
  auto got = platform::ReadFullAt(r, off, n);
  // A short read inside the given size is reported as truncation; errors of ReadFullAt come back
  // as they are.
  if (got.ok() && static_cast<int64_t>(got->size()) < n) return base::Errorf("the tar file is truncated");
  return got;
}

}  // namespace

std::string CleanTarName(std::string_view in) {
  std::string path(in);
  for (char& c : path) {
    // Backslashes become slashes before cleaning, so "a\b" and "a/b" name the same entry.
    if (c == '\\') c = '/';
  }
  return base::Clean(path);
}

std::optional<TarEntry> TarIndex::Resolve(std::string_view name) const {
  std::string key = CleanTarName(name);
  // Each step follows one link; a chain longer than kMaxLinkLookups, a loop among them, gives
  // nullopt just as a missing name does.
  for (int i = 0; i < kMaxLinkLookups; ++i) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.Link.empty()) return it->second;
    // Link targets are stored already cleaned, so they are looked up without cleaning again.
    key = it->second.Link;
  }
  return std::nullopt;
}

base::Result<TarIndex> IndexTar(const platform::ReaderAt& r, int64_t size, const TarLimits& limits) {
  TarIndex idx;
  PaxFields pending;
  int64_t name_bytes = 0;
  int64_t pos = 0;
  while (pos < size) {
    // Fewer than 512 bytes left before size cannot hold a header, so they are truncation rather
    // than trailing bytes to ignore.
    if (size - pos < kBlock) return base::Errorf("the tar file is truncated");
    auto block = ReadFull(r, pos, kBlock);
    if (!block.ok()) return block.error();
    if (TarZeroBlock(*block)) {
      // The end: a second zero block, or the end of the file.
      if (size - pos - kBlock < kBlock) break;
      auto next = ReadFull(r, pos + kBlock, kBlock);
      if (!next.ok()) return next.error();
      if (TarZeroBlock(*next)) break;
      // A zero block followed by a nonzero block is refused, with the offset of that second block.
      return base::Errorf("invalid tar header at offset %d", pos + kBlock);
    }
    TarHeader h;
    TarHeaderFault fault = ParseTarHeader(*block, h);
    if (fault == TarHeaderFault::kChecksum) return base::Errorf("invalid tar header at offset %d", pos);
    // entries_ counts only recorded members, but the check runs for every header with a good
    // checksum, so once MaxNames is reached even an extended header or a skipped type is refused.
    if (static_cast<int64_t>(idx.entries_.size()) >= limits.MaxNames) {
      return base::Errorf("the archive has too many entries");
    }
    if (fault == TarHeaderFault::kSize) return base::Errorf("invalid size in the tar header at offset %d", pos);
    char type = h.Typeflag;
    int64_t member = h.Size;
    const bool extended = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // A pax size replaces the header's size for the next real member only, never for another
    // extended header.
    if (!extended && pending.Size) member = *pending.Size;
    const int64_t data = pos + kBlock;
    // Both checks are made by subtraction so data + member cannot overflow; member is never
    // negative, and checking it first keeps member plus at most 511 padding bytes in range. With
    // size 2048 and a 1000-byte member at 0, padded is 1024 and pos becomes 1536.
    if (member > size - data) return base::Errorf("the tar file is truncated");
    const int64_t padded = member + TarPadding(member);
    if (padded > size - data) return base::Errorf("the tar file is truncated");
    pos = data + padded;

    if (extended) {
      // A long name body may take one byte more than MaxNameBytes, room for a NUL that is cut off
      // below; the name itself is held to MaxNameBytes once it is used.
      int64_t cap = (type == 'L' || type == 'K') ? limits.MaxNameBytes + 1 : limits.MaxExtended;
      if (member > cap) {
        return base::Errorf("a %s header is larger than %d bytes", type == 'x' || type == 'g' ? "pax" : "long name",
                            cap);
      }
      auto body = ReadFull(r, data, member);
      if (!body.ok()) return body.error();
      if (type == 'x' || type == 'g') {
        if (base::Error err = ParsePaxRecords(*body, type == 'x' ? &pending : nullptr)) return err;
      } else {
        // With no NUL, find gives npos and the whole body is the name.
        std::string text = body->substr(0, body->find('\0'));
        (type == 'L' ? pending.Path : pending.LinkPath) = std::move(text);
      }
      continue;
    }

    std::string raw = std::move(h.Name);
    std::string raw_link = std::move(h.LinkName);
    if (pending.Path) raw = *pending.Path;
    if (pending.LinkPath) raw_link = *pending.LinkPath;
    const bool sparse = pending.Sparse;
    // pending is cleared after every real member, even one of a type that is skipped below, so
    // extended fields never reach a later member.
    pending = PaxFields{};
    if (static_cast<int64_t>(raw.size()) > limits.MaxNameBytes ||
        static_cast<int64_t>(raw_link.size()) > limits.MaxNameBytes) {
      return base::Errorf("a member name is longer than %d bytes", limits.MaxNameBytes);
    }

    std::string name = CleanTarName(raw);
    // A NUL type is a regular file, or a directory when the name ends in "/".
    if (type == '\0') type = raw.ends_with('/') ? '5' : '0';
    TarEntry entry;
    if (type == 'S' || (sparse && type == '0')) {
      return base::Errorf("%s is a sparse file, which an image archive does not hold", name);
    } else if (type == '0') {
      entry.Off = data;
      entry.Size = member;
    } else if (type == '1') {
      // A hard link's target is a name from the archive root, not from the link's directory.
      entry.Link = CleanTarName(raw_link);
    } else if (type == '2') {
      // Relative to the link's own directory, even when it begins with "/".
      const std::string dir = base::DirName(name);
      // An empty link name points at the link's own directory.
      entry.Link = CleanTarName(raw_link.empty() ? dir : dir + "/" + raw_link);
    } else {
      // Directories and every other type are left out of the index and add nothing to name_bytes.
      continue;
    }
    // A later member of the same name replaces the earlier one; its name is counted once, but the
    // link bytes of each version add up.
    auto [it, inserted] = idx.entries_.insert_or_assign(name, entry);
    if (inserted) name_bytes += static_cast<int64_t>(name.size());
    name_bytes += static_cast<int64_t>(entry.Link.size());
    if (name_bytes > limits.MaxTotalNames) {
      return base::Errorf("the archive's member names take more than %d bytes", limits.MaxTotalNames);
    }
  }
  return idx;
}

}  // namespace tav::archive
