// Builds small .nupkg files for the tests: a zip archive whose members are
// deflated (or stored), with a central directory, as NuGet's packer writes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/npm/tgz_test.h"

namespace tav::nuget::testing {

struct ZipMember {
  std::string Name;
  std::string Data;
  bool Stored = false;
};

inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// Raw deflate of data: the gzip stream without its 10-byte header and its
// 8-byte trailer.
inline std::string Deflate(const std::string& data) {
  std::string gz = npm::testing::Gzip(data);
  return gz.substr(10, gz.size() - 18);
}

inline std::string Zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const ZipMember& m : members) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.Data.data()), static_cast<uInt>(m.Data.size()));
    std::string body = m.Stored ? m.Data : Deflate(m.Data);
    uint32_t offset = static_cast<uint32_t>(out.size());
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
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += m.Name;
  }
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

// A .nuspec of the usual shape, in NuGet's namespace.
inline std::string Nuspec(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<package xmlns=\"http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd\">\n"
         "  <metadata>\n    <id>" +
         id + "</id>\n    <version>" + version +
         "</version>\n    <authors>tav</authors>\n    <description>test</description>\n  </metadata>\n</package>\n";
}

// A .nupkg with its .nuspec at the root and a library beside it.
inline std::string Nupkg(const std::string& id, const std::string& version) {
  return Zip({{"_rels/.rels", "<Relationships/>"},
              {id + ".nuspec", Nuspec(id, version)},
              {"lib/net8.0/" + id + ".dll", std::string(2000, 'M')},
              {"[Content_Types].xml", "<Types/>"}});
}

}  // namespace tav::nuget::testing
