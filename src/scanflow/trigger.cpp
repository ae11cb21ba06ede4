/*
 * Starts a scan of one version or attaches to the one already running, starting over when that
 * scan finishes between the trigger's 409 and the overview read. Each round triggers once and
 * reads the overview at most once, so the two calls alternate.
 */
#include "base/format.h"
#include "errs/errs.h"
#include "scanflow/scanflow.h"

namespace tav::scanflow {

namespace {

constexpr int kTries = 3;

// Only this 409 code means a scan is running; any other 409 is returned as it is.
bool alreadyRunning(const base::Error& err) {
  auto api = errs::AsAPIError(err);
  return api && api->Status == 409 && api->Code == "scanAlreadyRunning";
}

}  // namespace

AttachError::AttachError(base::Error trigger, base::Error overview)
    : trigger_(std::move(trigger)), overview_(std::move(overview)) {}

std::string AttachError::Message() const {
  return trigger_.Message() + " (looking up the running scan to attach to failed too: " + overview_.Message() + ")";
}

base::Result<Started> StartOrAttach(const base::Context& ctx, api::ScanBackend& backend, const api::ArtifactRef& ref) {
  base::Error last;
  for (int i = 0; i < kTries; ++i) {
    auto id = backend.TriggerScan(ctx, ref);
    if (id.ok()) return Started{*id, "", false};
    if (!alreadyRunning(id.error())) return id.error();
    last = id.error();
    auto overview = backend.ScanOverview(ctx, ref);
    if (!overview.ok()) return base::Error(std::make_shared<AttachError>(last, overview.error()));
    // The overview names no scan, so there is nothing to attach to and the 409 itself is returned.
    if (overview->ScanID.empty()) return last;
    if (api::Final(overview->Status)) continue;  // it finished meanwhile: start a new one
    return Started{overview->ScanID, overview->Status, true};
  }
  // %w keeps the last 409 reachable for callers that look for the API error.
  return base::Errorf(
      "a scan of this version kept starting and finishing while tav tried to attach to it; try again: %w", last);
}

}  // namespace tav::scanflow
