// The RubyGems format: `tav ruby setup` stores an API key for the gem tool
// in ~/.gem/credentials and prints the Bundler and gem push steps; `tav push
// ruby` uploads .gem files with the gem push route; `tav download ruby`
// picks a version from the compact index (or the legacy specs index) and
// fetches its .gem file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::ruby {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner {
 public:
  std::string Name() const override { return "ruby"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// ---- pushing ----

// The artifact a push answer names: "Successfully registered gem: NAME
// (VERSION)"; without that sentence the file's base name less ".gem" and no
// version.
format::Artifact pushedArtifact(const std::string& answer, const std::string& path);

// ---- the index entries of one gem ----

// One listed file of a gem.
struct gemEntry {
  std::string Version;
  std::string Platform;  // "ruby" for the plain gem
  std::string SHA256;    // hex from the compact index; empty when it gives none
  friend bool operator==(const gemEntry&, const gemEntry&) = default;
};

// The shapes every name and platform must have (versions: version::IsGemVersion).
bool isGemName(std::string_view s);
bool isGemPlatform(std::string_view s);

// ---- the compact index (GET <repo>/info/<gem>) ----

base::Result<std::vector<gemEntry>> parseCompactInfo(std::string_view body);
base::Result<gemEntry> parseInfoLine(std::string_view line);

// ---- the legacy index (specs.4.8.gz): gzip around a Marshal 4.8 dump ----

// The entries of the gem called name, in file order, from a gzip-compressed
// specs file.
base::Result<std::vector<gemEntry>> parseSpecs(base::Reader& gz, const std::string& name);
// The same from the decompressed Marshal bytes.
base::Result<std::vector<gemEntry>> parseMarshalSpecs(base::Reader& raw, const std::string& name);

// Caps of the Marshal reader.
inline constexpr int64_t kMarshalBudget = 268435456;  // decompressed bytes
inline constexpr int64_t kMarshalMaxString = 1048576;
inline constexpr int kMarshalMaxDepth = 32;
inline constexpr int64_t kMarshalMaxObjects = 4194304;
inline constexpr int64_t kMarshalMaxSymbols = 1048576;

// ---- choosing a version ----

base::Result<gemEntry> pickEntry(const std::vector<gemEntry>& entries, const std::string& name,
                                 const std::string& version, const std::string& platform);
// The highest release, else the highest pre-release; the first of equals.
const gemEntry& highest(const std::vector<gemEntry>& entries);
// The versions for a message: ascending, at most the ten highest and "...".
std::string listedVersions(const std::vector<gemEntry>& entries);

}  // namespace tav::ruby
