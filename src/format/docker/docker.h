// The Docker format: container images in a repository, reached through the
// OCI distribution protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "format/format.h"
#include "format/ociutil/ociutil.h"
#include "format/transfer.h"

namespace tav::docker {

class Format : public format::Format,
               public format::Setuper,
               public format::SetupNoter,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner,
               public format::Pusher,
               public format::PushOptioner {
 public:
  std::string Name() const override { return "docker"; }
  format::Traits Traits() const override;

  // The client setup (setup.cpp).
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::string SetupNote() const override;

  // The pull: an image into an OCI image layout directory.
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;

  // The push: one image of an archive or an OCI image layout (push.cpp).
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  std::vector<format::PushOption> PushOptions() const override;

  // The chunk size of blob uploads handed to the registry client; 0: its default.
  int64_t ChunkSize = 0;
};

// Checks an image name inside a repository ("team/app"): "/"-separated
// segments of lower-case letters and digits, joined by ".", "_", "__" or a
// run of "-". A usage error otherwise.
base::Error checkImage(const std::string& name);

}  // namespace tav::docker
