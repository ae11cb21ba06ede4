// The NuGet format: `tav nuget setup` adds the package source "tavrin" and
// its credentials to a NuGet configuration file (credentials always go to
// the user's file); `tav push nuget` and `tav download nuget` speak NuGet v3
// through the repository's service index.
#pragma once

#include <functional>

#include "format/format.h"
#include "format/transfer.h"

namespace tav::nuget {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::Downloader,
               public format::DownloadDescriber {
 public:
  // home: the user's home directory lookup; empty means none.
  explicit Format(std::function<base::Result<std::string>()> home) : home_(std::move(home)) {}
  std::string Name() const override { return "nuget"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;

  // The user's NuGet.Config.
  base::Result<std::string> userFile() const;

 private:
  std::function<base::Result<std::string>()> home_;
};

// registry[/owner]/repo/v3/index.json
base::Result<std::string> sourceURL(const format::SetupRequest& req);

}  // namespace tav::nuget
