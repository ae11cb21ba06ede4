// The npm format: `tav npm setup` writes the registry and its token entry
// into an .npmrc; `tav push npm` publishes package tarballs; `tav download
// npm` fetches one version's tarball, verified against the packument's
// digests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::npm {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::PushOptioner,
               public format::Downloader,
               public format::DownloadDescriber {
 public:
  std::string Name() const override { return "npm"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::vector<format::PushOption> PushOptions() const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// The .npmrc key that carries the token for a registry address:
// "//host[:port]/path/:_authToken".
base::Result<std::string> authKeyOf(const std::string& registry);

// ---- publishing ----

// Checks an npm package name (scoped "@scope/name" or plain).
base::Error checkName(const std::string& name);

// The parts of a publish document: the body is Prefix, the base64 of the
// tarball, Suffix.
struct Packument {
  std::string Name, Version, Prefix, Suffix;
  int64_t Length = 0;  // of the whole body
};

base::Result<Packument> buildPackument(const std::string& tag, const std::string& repo_url,
                                       const std::map<std::string, std::string>& manifest, const std::string& readme,
                                       const std::string& readme_name, int64_t size, const std::string& shasum,
                                       const std::string& integrity);

// The manifest with author, contributors, maintainers, bugs and repository
// in the object forms npm writes.
std::map<std::string, std::string> normalizeManifest(const std::map<std::string, std::string>& manifest);
// A "Name <email> (url)" text as {"email","name","url"}; found is false when
// the raw value is not such a text.
std::string personObject(const std::string& raw, bool* found);

// The standard base64 (with padding) of src, produced as it is read, in
// blocks of 768 KiB of src encoded straight into the reader's buffer.
std::unique_ptr<base::Reader> NewBase64Reader(std::unique_ptr<base::Reader> src);
// 4 * ceil(n / 3).
int64_t Base64Len(int64_t n);

// ---- downloading ----

struct DistInfo {
  std::string Tarball, Shasum, Integrity;
};

// The version a request names: an exact version key first, then a dist-tag
// ("latest" when requested is empty).
base::Result<std::string> pickVersion(const std::map<std::string, std::string>& dist_tags,
                                      const std::map<std::string, DistInfo>& versions, const std::string& name,
                                      const std::string& requested);
// The address to fetch: dist.tarball when it has the repository's origin,
// else the canonical path below the repository.
base::Result<std::string> tarballURL(const std::string& repo_url, const std::string& name, const std::string& bare,
                                     const std::string& version, const std::string& dist_tarball);

}  // namespace tav::npm
