// The Cargo format: `tav cargo setup` adds the alternative registry
// "tavrin" to .cargo/config.toml and has `cargo login` store the token;
// `tav push cargo` publishes a packaged .crate with Cargo's publish frame;
// `tav download cargo` reads the sparse index, picks a version and fetches
// the crate, verified against the index's SHA-256.
#pragma once

#include <string>
#include <vector>

#include "format/cargo/rules.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::cargo {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::PushOptioner,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner {
 public:
  std::string Name() const override { return "cargo"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::vector<format::PushOption> PushOptions() const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// "sparse+" registry[/owner]/repo/
base::Result<std::string> indexURL(const format::SetupRequest& req);

// The API base of the registry: config.json's "api" when it is on the
// repository's origin, else the repository itself when it names none.
base::Result<std::string> readConfigAPI(const base::Context& ctx, const std::string& base,
                                        const std::string& authorization, const format::PushTarget& target);

}  // namespace tav::cargo
