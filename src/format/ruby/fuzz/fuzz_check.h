// The properties the fuzz targets of the RubyGems indexes check, shared by
// the libFuzzer driver and the corpus replay under ctest. Check returns ""
// when every property holds, else what broke.
//
//   marshal  decompressed specs bytes: the reader ends (within its caps) with
//            entries whose versions and platforms have the accepted shapes,
//            or with one error of the reader's own form
//   gzip     a downloaded specs.4.8.gz: the same, or "not gzip"
//   compact  a compact index answer: accepted entries have the shapes, and
//            RubyGems' order over their versions is antisymmetric and
//            transitive, and equal versions compare equal both ways
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/ruby/ruby.h"
#include "version/rubygems.h"

namespace tav::ruby::fuzz {

inline std::string CheckMarshal(std::string_view data) {
  static const std::string kPrefix = "the specs index is not a Marshal 4.8 list of gems: ";
  for (const char* name : {"a", "rack", "pick", "onlypre"}) {
    base::StringReader raw{std::string(data)};
    auto got = parseMarshalSpecs(raw, name);
    if (got.ok()) {
      for (const auto& e : *got) {
        if (!version::IsGemVersion(e.Version) || !isGemPlatform(e.Platform) || !e.SHA256.empty()) {
          return "an entry without the accepted shapes";
        }
      }
    } else if (got.error().Message().rfind(kPrefix, 0) != 0) {
      return "an error not of the reader's form: " + got.error().Message();
    }
  }
  return "";
}

inline std::string CheckGzip(std::string_view data) {
  base::StringReader gz{std::string(data)};
  auto got = parseSpecs(gz, "pick");
  if (got.ok()) {
    for (const auto& e : *got) {
      if (!version::IsGemVersion(e.Version) || !isGemPlatform(e.Platform))
        return "an entry without the accepted shapes";
    }
    return "";
  }
  const std::string& msg = got.error().Message();
  if (msg.rfind("the specs index is not gzip: ", 0) != 0 &&
      msg.rfind("the specs index is not a Marshal 4.8 list of gems: ", 0) != 0) {
    return "an error not of the reader's form: " + msg;
  }
  return "";
}

inline std::string CheckCompact(std::string_view data) {
  auto got = parseCompactInfo(data);
  if (!got.ok()) return "";
  std::vector<std::string> versions;
  for (const auto& e : *got) {
    if (!version::IsGemVersion(e.Version) || !isGemPlatform(e.Platform)) return "an entry without the accepted shapes";
    if (versions.size() < 12) versions.push_back(e.Version);
  }
  for (const auto& a : versions) {
    if (version::CompareGemVersions(a, a) != 0) return "a version differs from itself: " + a;
    for (const auto& b : versions) {
      int ab = version::CompareGemVersions(a, b);
      if (ab != -version::CompareGemVersions(b, a)) return "the order is not antisymmetric: " + a + " " + b;
      for (const auto& c : versions) {
        int bc = version::CompareGemVersions(b, c), ac = version::CompareGemVersions(a, c);
        if (ab <= 0 && bc <= 0 && ac > 0) return "the order is not transitive: " + a + " " + b + " " + c;
      }
    }
  }
  if (!got->empty()) {
    const gemEntry& top = highest(*got);
    for (const auto& e : *got) {
      bool pre = version::IsGemPrerelease(e.Version), top_pre = version::IsGemPrerelease(top.Version);
      if (pre == top_pre && version::CompareGemVersions(e.Version, top.Version) > 0)
        return "highest missed " + e.Version;
      if (top_pre && !pre) return "a pre-release was taken over the release " + e.Version;
    }
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "marshal") return CheckMarshal(data);
  if (target == "gzip") return CheckGzip(data);
  if (target == "compact") return CheckCompact(data);
  return "unknown target";
}

}  // namespace tav::ruby::fuzz
