// The Maven format: `tav maven setup` writes a server entry with the
// account name and the token into the user's settings.xml and shows the
// pom.xml entries that go with it; `tav push maven` deploys the files of
// one release with one PUT each, the POM first and checksums last; `tav
// download maven` fetches one file of an artifact, verified against the
// checksum file published beside it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "download/checksum.h"
#include "download/fetcher.h"
#include "format/format.h"
#include "format/maven/metadata.h"
#include "format/transfer.h"

namespace tav::maven {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::PushOptioner,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner {
 public:
  std::string Name() const override { return "maven"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::vector<format::PushOption> PushOptions() const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// The manual step with the repository blocks of pom.xml.
std::string pomSnippet(const std::string& repo_url);

// ---- push ----

// The most of a POM that is read, in bytes.
inline constexpr int64_t kPomCap = 2097152;

struct releaseFile {
  std::string local;   // the path as given
  std::string remote;  // the file name on the server
  int rank = 0;        // upload rank, 0 to 4
};

struct release {
  std::string GroupID, ArtifactID, Version;
  std::vector<releaseFile> Files;  // in upload order
  // The groupId split at ".", the artifactId, the version.
  std::vector<std::string> dirSegments() const;
};

struct pomProject {
  std::string GroupID, ArtifactID, Version;
  struct {
    std::string GroupID, Version;
  } Parent;
};

// The name ends with ".md5", ".sha1", ".sha256" or ".sha512" (case as written).
bool isChecksum(const std::string& name);
// The name ends with ".pom" in any letter case.
bool isPom(const std::string& name);
// 0 POM, 1 signature of a POM, 2 other files, 3 other signatures, 4 checksums.
int uploadOrder(const std::string& name);

// The coordinates a POM names, its parent's groupId and version standing in
// for missing ones.
base::Result<pomProject> readPomCoordinates(const std::string& path);
base::Error requireCoordinates(const std::string& group, const std::string& artifact, const std::string& version);
base::Result<releaseFile> planFile(const std::string& path, const std::string& group, const std::string& artifact,
                                   const std::string& version);
// Every check of a push, before anything is sent; the files in upload order.
base::Result<release> planRelease(const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& options);

// ---- download ----

// The most of a checksum file that is read.
inline constexpr int64_t kChecksumCap = 4096;

base::Result<std::pair<std::string, std::string>> splitCoordinates(const std::string& text);
base::Error checkVersion(const std::string& version);
base::Result<std::string> repoFileURL(const std::string& repo_url, const std::vector<std::string>& segments);
base::Result<std::string> resolveVersion(const base::Context& ctx, download::Fetcher& fetcher,
                                         const std::string& repo_url, const std::vector<std::string>& segments,
                                         const std::string& given);
// The first checksum published beside the file (sha512, sha256, sha1);
// empty when none is.
base::Result<std::vector<platform::Digest>> publishedChecksum(const base::Context& ctx, download::Fetcher& fetcher,
                                                              const std::string& file_url);

}  // namespace tav::maven
