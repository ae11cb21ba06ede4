/*
 * Builds fixture archives in memory. Tar joins one member per (name, data) pair and the end
 * blocks, and Tgz gzips that. Zip writes each member's local header and data while collecting
 * matching central directory entries, then appends the directory and the end record. Put16 and
 * Put32 write little-endian fields, as the zip format requires.
 */
#include "testutil/archives.h"

#include <zlib.h>

#include <cstdint>

#include "archive/tar_test.h"

namespace tav::testutil {
namespace {

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

std::string Tar(const TarMembers& members) {
  std::string out;
  for (const auto& [name, data] : members) out += archive::tartest::Member(name, data);
  return out + archive::tartest::End();
}

std::string Tgz(const TarMembers& members) { return Gzip(Tar(members)); }

std::string Deflate(const std::string& data) {
  std::string gz = Gzip(data);
  // Drops the first 10 and last 8 bytes of Gzip's output. This leaves raw deflate only when that
  // output has a bare 10-byte header with no optional fields, plus the CRC and size trailer.
  return gz.substr(10, gz.size() - 18);
}

std::string Zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const ZipMember& m : members) {
    // The CRC and uncompressed size are taken from the original data, while the compressed size is
    // that of body, stored or deflated.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.Data.data()), static_cast<uInt>(m.Data.size()));
    std::string body = m.Stored ? m.Data : Deflate(m.Data);
    // offset is where this member's local header starts; its central directory entry points back
    // to it.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Writes the fields that the local header and the central entry share, in the same order, so
    // both describe the member identically.
    auto common = [&](std::string& h) {
      Put16(h, 20);                // version needed
      Put16(h, 0x0800);            // UTF-8 names
      Put16(h, m.Stored ? 0 : 8);  // method
      Put16(h, 0);                 // time
      Put16(h, 0x21);              // date: 1980-01-01
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(body.size()));
      Put32(h, static_cast<uint32_t>(m.Data.size()));
      Put16(h, static_cast<uint32_t>(m.Name.size()));
      Put16(h, 0);  // extra
    };
    Put32(out, 0x04034b50);
    common(out);
    out += m.Name;
    out += body;
    Put32(central, 0x02014b50);
    Put16(central, 0x031e);  // made by: Unix, 3.0
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // External attributes hold the Unix mode in their high 16 bits: a regular file with rw-r--r--.
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += m.Name;
  }
  // The end record follows: disk numbers 0, the entry count on this disk and in total, directory
  // size and offset, and an empty comment.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace tav::testutil
