// The properties the fuzz targets of the RubyGems indexes check, shared by
// the libFuzzer driver and the corpus replay under ctest. Check returns ""
// when every property holds, else what broke.
//
//   marshal  decompressed specs bytes: the reader ends (within its caps) with
//            entries whose versions and platforms have the accepted shapes,
//            or with one error of the reader's own form; the same bytes
//            behind gzip give the same answer
//   compact  a compact index answer: accepted entries have the shapes, and
//            RubyGems' order over their versions is antisymmetric and
//            transitive, and equal versions compare equal both ways
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "format/ruby/ruby.h"

namespace tav::ruby::fuzz {

inline std::string Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Outcome(const base::Result<std::vector<gemEntry>>& got) {
  if (!got.ok()) return "error: " + got.error().Message();
  std::string out;
  for (const auto& e : *got) out += e.Version + " " + e.Platform + "\n";
  return out;
}

inline std::string CheckMarshal(std::string_view data) {
  static const std::string kPrefix = "the specs index is not a Marshal 4.8 list of gems: ";
  for (const char* name : {"a", "rack", "pick", "onlypre"}) {
    base::StringReader raw{std::string(data)};
    auto got = parseMarshalSpecs(raw, name);
    if (got.ok()) {
      for (const auto& e : *got) {
        if (!isGemVersion(e.Version) || !isGemPlatform(e.Platform) || !e.SHA256.empty()) {
          return "an entry without the accepted shapes";
        }
      }
    } else if (got.error().Message().rfind(kPrefix, 0) != 0) {
      return "an error not of the reader's form: " + got.error().Message();
    }
    base::StringReader gz(Gzip(data));
    if (Outcome(parseSpecs(gz, name)) != Outcome(got)) return "gzip around the bytes changed the answer";
  }
  return "";
}

inline std::string CheckCompact(std::string_view data) {
  auto got = parseCompactInfo(data);
  if (!got.ok()) return "";
  std::vector<std::string> versions;
  for (const auto& e : *got) {
    if (!isGemVersion(e.Version) || !isGemPlatform(e.Platform)) return "an entry without the accepted shapes";
    if (versions.size() < 12) versions.push_back(e.Version);
  }
  for (const auto& a : versions) {
    if (compareGemVersions(a, a) != 0) return "a version differs from itself: " + a;
    for (const auto& b : versions) {
      int ab = compareGemVersions(a, b);
      if (ab != -compareGemVersions(b, a)) return "the order is not antisymmetric: " + a + " " + b;
      for (const auto& c : versions) {
        int bc = compareGemVersions(b, c), ac = compareGemVersions(a, c);
        if (ab <= 0 && bc <= 0 && ac > 0) return "the order is not transitive: " + a + " " + b + " " + c;
      }
    }
  }
  if (!got->empty()) {
    const gemEntry& top = highest(*got);
    for (const auto& e : *got) {
      bool pre = e.Version.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
      bool top_pre =
          top.Version.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
      if (pre == top_pre && compareGemVersions(e.Version, top.Version) > 0) return "highest missed " + e.Version;
      if (top_pre && !pre) return "a pre-release was taken over the release " + e.Version;
    }
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "marshal") return CheckMarshal(data);
  if (target == "compact") return CheckCompact(data);
  return "unknown target";
}

}  // namespace tav::ruby::fuzz
