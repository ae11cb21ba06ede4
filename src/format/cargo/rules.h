// The rules of the cargo format that need no network and no files: the
// publish metadata and its encoding, version requirements, config.json,
// the sparse index's lines and paths, and the version order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "version/semver.h"

namespace tav::cargo {

// ---- publishing ----

// The index URL of crates.io, named as the registry of a dependency that
// does not say where it comes from.
inline constexpr std::string_view kPublicIndex = "https://github.com/rust-lang/crates.io-index";

// config.json at the root of a repository.
struct config {
  std::string DL;
  std::string API;
  bool AuthRequired = false;
};

struct dep {
  std::string Name;
  std::string VersionReq;
  std::vector<std::string> Features;
  bool Optional = false;
  bool DefaultFeatures = true;
  std::optional<std::string> Target;
  std::string Kind;
  std::optional<std::string> Registry;
  std::optional<std::string> ExplicitName;
};

// The publish metadata of Cargo's registry web API.
struct Metadata {
  std::string Name;
  std::string Vers;
  std::vector<dep> Deps;
  std::map<std::string, std::vector<std::string>> Features;
  std::vector<std::string> Authors;
  std::optional<std::string> Description, Documentation, Homepage, Readme, ReadmeFile;
  std::vector<std::string> Keywords, Categories;
  std::optional<std::string> License, LicenseFile, Repository, Links, RustVersion;

  // The JSON text, members in the order the registry API lists them.
  std::string Encode() const;
};

// The metadata of the crate at path; own_index is the repository's
// "sparse+<repo>/" (a dependency on it carries no "registry").
base::Result<Metadata> ReadMetadata(const base::Context& ctx, const std::string& path, const std::string& own_index);

// A version requirement in the form the index keeps: "1.2" -> "^1.2",
// ">= 1, < 2" -> ">=1, <2", "1.x" -> "1.*".
base::Result<std::string> normalizeReq(const std::string& req);
// Two index URLs without their trailing "/" are equal.
bool sameIndex(std::string_view a, std::string_view b);

base::Result<config> parseConfig(std::string_view text);
// The 4-byte little-endian length.
std::string le32(uint32_t n);

// ---- downloading ----

struct indexEntry {
  std::string Name;
  std::string Vers;
  std::string Cksum;
  bool Yanked = false;
};

// "1/a", "2/ab", "3/a/abc", "se/rd/serde" (lower case).
std::string indexPath(std::string_view name);
// The directory part of the index path as written ("1", "3/A", "Se/rd") and
// in lower case.
std::pair<std::string, std::string> indexPrefix(std::string_view name);
std::string canonical(std::string_view name);
bool sameCrate(std::string_view a, std::string_view b);

base::Result<std::vector<indexEntry>> parseIndex(std::string_view text);
base::Result<indexEntry> pickEntry(const std::vector<indexEntry>& entries, const std::string& name,
                                   const std::string& version);
std::optional<indexEntry> pickLatest(const std::vector<indexEntry>& entries);
std::string listVersions(const std::vector<indexEntry>& entries);

// The download address of an entry from the "dl" template; the repository's
// own route when the template is empty or leads to another origin.
base::Result<std::string> crateURL(const std::string& dl, const std::string& base, const indexEntry& e);

}  // namespace tav::cargo
