// Builds small zip files for the tests: stored entries (no compression),
// names as given, in the given order, with a central directory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tav::gomodule::testing {

// Writes the low 16 bits little-endian, as zip fields are stored: 0x1234 gives 0x34, then 0x12.
inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

// Writes the low half first, so the 32-bit value is little-endian too.
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// Each entry adds a local header, its name and its data to out, plus a matching central-directory
// record in central that points back at the header's offset. After all entries, central is
// appended, followed by the end record with the entry counts, the size and the offset.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    auto crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    auto offset = static_cast<uint32_t>(out.size());
    auto size = static_cast<uint32_t>(data.size());
    auto name_len = static_cast<uint32_t>(name.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);     // flags
    Put16(out, 0);     // stored
    Put16(out, 0);     // time
    Put16(out, 0x21);  // 1980-01-01
    Put32(out, crc);
    Put32(out, size);
    // Stored entries have equal compressed and uncompressed sizes.
    Put32(out, size);
    Put16(out, name_len);
    Put16(out, 0);
    out += name;
    out += data;

    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, name_len);
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // External attribute 0x10 marks names ending in "/" as directories.
    Put32(central, name.ends_with("/") ? 0x10 : 0);
    Put32(central, offset);
    central += name;
  }
  auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace tav::gomodule::testing
