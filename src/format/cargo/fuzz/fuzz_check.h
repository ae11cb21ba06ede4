// The properties the cargo fuzz targets check, shared by the libFuzzer
// driver (fuzz_driver.cpp, built by run.sh) and the corpus replay test.
// Check returns "" when the input keeps them, else what broke.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/cargo/internal.h"
#include "format/cargo/rules.h"
#include "json/read.h"

namespace tav::cargo::fuzz {

inline std::vector<std::string_view> Lines(std::string_view data, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(data.substr(0, nl));
    data.remove_prefix(nl + 1);
  }
  out.push_back(data);
  return out;
}

// manifest: the first line is the crate's top directory, the rest its
// Cargo.toml; a readme is any name the manifest gives.
inline std::string CheckManifest(std::string_view data) {
  auto parts = Lines(data, 2);
  if (parts.size() < 2) return "";
  auto m = parseManifest(parts[1], "fuzz.crate", std::string(parts[0]), "sparse+https://r/x/",
                         [](const std::string& name) -> base::Result<std::optional<std::string>> {
                           if (name.size() % 2) return std::optional<std::string>();
                           return std::optional<std::string>("readme of " + name);
                         });
  if (!m.ok()) return "";
  if (base::Error err = json::Check(m->Encode())) return "Encode wrote JSON that does not read: " + err.Message();
  for (const dep& d : m->Deps) {
    auto again = normalizeReq(d.VersionReq);
    if (!again.ok() || *again != d.VersionReq) return "normalizeReq is not idempotent on " + d.VersionReq;
  }
  return "";
}

// index: an index file; the version picked is usable and the highest.
inline std::string CheckIndex(std::string_view data) {
  auto entries = parseIndex(data);
  if (!entries.ok()) return "";
  (void)listVersions(*entries);
  auto best = pickLatest(*entries);
  if (!best) return "";
  auto bv = version::ParseSemver(best->Vers);
  if (best->Yanked || !bv) return "picked a yanked or unparsable version: " + best->Vers;
  for (const indexEntry& e : *entries) {
    auto v = version::ParseSemver(e.Vers);
    if (e.Yanked || !v) continue;
    if (bv->Pre.empty() != v->Pre.empty()) {
      if (!v->Pre.empty()) continue;
      return "picked the pre-release " + best->Vers + " over the release " + e.Vers;
    }
    if (v->Compare(*bv) > 0) return "picked " + best->Vers + " below " + e.Vers;
  }
  return "";
}

// semver: three versions, one a line; the order is antisymmetric and
// transitive.
inline std::string CheckSemver(std::string_view data) {
  std::vector<version::Semver> vs;
  for (std::string_view line : Lines(data, 3)) {
    auto v = version::ParseSemver(line);
    if (!v) return "";
    vs.push_back(*v);
  }
  for (const version::Semver& a : vs) {
    if (a.Compare(a) != 0) return "a version is not equal to itself";
    for (const version::Semver& b : vs) {
      if (a.Compare(b) != -b.Compare(a)) return "the order is not antisymmetric";
      for (const version::Semver& c : vs) {
        if (a.Compare(b) <= 0 && b.Compare(c) <= 0 && a.Compare(c) > 0) return "the order is not transitive";
      }
    }
  }
  return "";
}

// crate: the bytes of a .crate file; a manifest read from it encodes to
// JSON, and nothing read is larger than its cap.
inline std::string CheckCrate(std::string_view data) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("tav-cargo-fuzz-" + std::to_string(::getpid()) + ".crate")).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto any = readEntry(
      base::Context(), path, [](const std::string&) { return true; }, 4096);
  if (any.ok() && *any && ((*any)->Content.size() > 4096 || (*any)->Top.find('/') != std::string::npos)) {
    return "readEntry gave more than its cap or a top directory with a slash";
  }
  auto m = ReadMetadata(base::Context(), path, "sparse+https://r/x/");
  std::filesystem::remove(path);
  if (!m.ok()) return "";
  if (base::Error err = json::Check(m->Encode())) return "Encode wrote JSON that does not read: " + err.Message();
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "manifest") return CheckManifest(data);
  if (target == "index") return CheckIndex(data);
  if (target == "semver") return CheckSemver(data);
  if (target == "crate") return CheckCrate(data);
  return "unknown fuzz target";
}

}  // namespace tav::cargo::fuzz
