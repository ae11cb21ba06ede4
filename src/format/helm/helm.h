// The Helm format: charts in a classic chart repository (index.yaml, POST
// /api/charts) or as OCI artifacts in a registry, and the setup of Helm's own
// client for either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "format/format.h"
#include "format/ociutil/ociutil.h"
#include "format/transfer.h"

namespace tav::helm {

inline constexpr std::string_view kHelperProgram = "docker-credential-tavrin";
inline constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kConfigType = "application/vnd.cncf.helm.config.v1+json";
inline constexpr std::string_view kChartType = "application/vnd.cncf.helm.chart.content.v1.tar+gzip";

inline constexpr int64_t kMaxIndexBytes = 134217728;  // index.yaml
inline constexpr int64_t kMaxChartYAML = 1048576;     // Chart.yaml inside an archive
inline constexpr int64_t kMaxConfigBytes = 1048576;   // the chart config blob

class Format : public format::Format,
               public format::ModeSetuper,
               public format::SetupNoter,
               public format::Pusher,
               public format::PushOptioner,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner {
 public:
  // Hooks of the setup; absent ones are the system's.
  std::function<base::Result<std::string>(const std::string&)> LookPath;
  std::function<base::Result<std::string>(const std::string&)> ReadFile;
  std::function<std::string(const std::string&)> Getenv;
  std::string OS;         // "darwin", "windows", anything else; empty: the build's system
  int64_t ChunkSize = 0;  // blob uploads; 0: the registry client's default

  std::string Name() const override { return "helm"; }
  format::Traits Traits() const override;

  format::SetupModes SetupModes() const override { return {{"classic", "oci"}, "classic"}; }
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::string SetupNote() const override;

  std::vector<format::PushOption> PushOptions() const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;

  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;

  // ---- steps, reachable for the tests ----
  base::Result<format::SetupPlan> planClassic(const format::SetupRequest& req) const;
  base::Result<format::SetupPlan> planOCIHelper(const format::SetupRequest& req) const;
  base::Result<format::SetupPlan> planOCILogin(const format::SetupRequest& req) const;
  base::Error checkHelm() const;
  base::Result<std::string> lookPath(const std::string& name) const;
  std::string registryConfigPath(const std::string& home) const;
  bool hasEntry(const std::string& file, const std::string& member, const std::string& host) const;
  base::Result<format::PushResult> pushOCI(const base::Context& ctx, const format::PushRequest& req) const;
  base::Result<format::DownloadResult> downloadOCI(const base::Context& ctx, const format::DownloadRequest& req) const;

 private:
  std::string getenv(const std::string& name) const;
};

// ---- Modes ----
enum class Mode { kClassic, kOCI };
// Empty or "classic", or "oci"; else "unknown --mode %q; use classic or oci".
base::Result<Mode> pickMode(const std::map<std::string, std::string>& options);

// ---- Chart facts ----
struct chartMeta {
  std::string Name, Version;
  std::string Config;  // the whole Chart.yaml as compact JSON, keys sorted
  std::string Description, Home, Source;
  std::vector<std::string> Authors;
  // The manifest annotations, keys sorted.
  std::map<std::string, std::string> annotations() const;
};
// The facts of <chart>/Chart.yaml inside a chart archive (usage errors).
base::Result<chartMeta> readChartMeta(const base::Context& ctx, const std::string& path);
base::Result<chartMeta> parseChartMeta(const std::string& path, std::string_view yaml);
// The name and version the classic upload reports; never fails.
struct chartID {
  std::string Name, Version;
};
chartID chartIdentity(const base::Context& ctx, const std::string& path);

// Whether a tag is "^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$".
bool validTag(std::string_view tag);
std::string tagOf(std::string_view version);
std::string versionOf(std::string_view tag);

// The manifest of a chart as compact JSON.
std::string manifestJSON(const platform::Digest& config, int64_t config_size, const platform::Digest& chart,
                         int64_t chart_size, const std::map<std::string, std::string>& annotations);

// ---- The classic index ----
struct indexEntry {
  std::string Version;
  std::vector<std::string> URLs;
  std::string Digest;
};
// Reads index.yaml as a stream of YAML events and keeps only the entries of
// chart; the rest of the document is checked and dropped.
base::Result<std::vector<indexEntry>> readIndex(std::string_view text, const std::string& chart);

struct picked {
  std::string Version;
  std::vector<std::string> URLs;
  std::string Digest;
};
base::Result<picked> pickEntry(const std::vector<indexEntry>& entries, const std::string& chart,
                               const std::string& version);
std::string versionList(const std::vector<indexEntry>& entries);
// The archive's address, on the repository's origin. inside says whether it
// lies inside the repository's path (only there does the credential go).
struct chartAddress {
  std::string URL;
  bool Inside = false;
};
base::Result<chartAddress> chartURL(const std::string& repo_url, const std::string& chart, const std::string& version,
                                    const std::vector<std::string>& urls);

// ---- OCI steps ----
// The chart repository over OCI: ociutil::OpenRepository, refusing a URL
// without a repository path (charts live under one).
base::Result<ociutil::Repository> openChartRepository(const std::string& repo_url,
                                                      std::shared_ptr<httpx::Transport> http, ociutil::Options o);
base::Result<std::string> newestTag(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                                    const std::string& chart);
// Picks the newest of versions as pickEntry does without an asked version; the
// index of the chosen one.
std::size_t newestOf(const std::vector<std::string>& versions);
struct chartLayer {
  std::string MediaType;
  platform::Digest Digest;
  int64_t Size = 0;
  std::string ConfigMediaType;
  platform::Digest ConfigDigest;
  int64_t ConfigSize = 0;
};
base::Result<chartLayer> chartLayers(std::string_view media_type, std::string_view body);
base::Error readConfig(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                       const chartLayer& layer);
bool digestMatches(const platform::Digest& digest, std::string_view bytes);

}  // namespace tav::helm
