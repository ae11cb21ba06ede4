// Scan logic shared by the scan commands and the MCP server: starting a
// scan of one package version (or attaching to the one already running),
// and waiting for something to finish by polling with a growing pause.
// Nothing here prints; callers do.
//
//   auto started = scanflow::StartOrAttach(ctx, *scans, ref);
//   scanflow::Poller poller = scanflow::NewPoller(std::chrono::minutes(10), std::chrono::seconds(2));
//   base::Error err = poller.Until(ctx, "scan " + started->ScanID, [&](const base::Context& c) {
//     auto scan = scans->GetScan(c, ref.Repo, started->ScanID);
//     if (!scan.ok()) return scanflow::Check{{}, false, scan.error()};
//     return scanflow::Check{scan->Status, api::Final(scan->Status), {}};
//   });
#pragma once

#include <functional>
#include <string>

#include "api/backend.h"
#include "api/records.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tav::scanflow {

// The scan a trigger started or attached to.
struct Started {
  std::string ScanID;
  api::ScanStatus Status;  // empty for a scan just started
  bool Attached = false;   // the scan was already running
};

// Starts a scan of ref; when the server answers 409 scanAlreadyRunning,
// attaches to the running scan named by the version's overview. At most 3
// triggers and 3 overview reads.
base::Result<Started> StartOrAttach(const base::Context& ctx, api::ScanBackend& backend, const api::ArtifactRef& ref);

// A 409 scanAlreadyRunning whose overview could not be read: the message
// holds both; Unwrap gives the trigger's error, Overview() the other.
class AttachError : public base::ErrorNode {
 public:
  AttachError(base::Error trigger, base::Error overview);
  std::string Message() const override;
  base::Error Unwrap() const override { return trigger_; }
  std::string_view TypeName() const override { return "*scanflow.AttachError"; }
  const base::Error& Overview() const { return overview_; }

 private:
  base::Error trigger_;
  base::Error overview_;
};

// A wait that reached its deadline (exit 1; recognised by its type).
class WaitTimeoutError : public base::ErrorNode {
 public:
  WaitTimeoutError(std::string what, api::ScanStatus last, base::Duration timeout)
      : What(std::move(what)), Last(std::move(last)), Timeout(timeout) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*scanflow.WaitTimeoutError"; }

  std::string What;      // "scan <id>"
  api::ScanStatus Last;  // the last status a successful check reported; empty when none did
  base::Duration Timeout;
};

// What one check of a wait found.
struct Check {
  api::ScanStatus Status;
  bool Done = false;
  base::Error Err;
};

struct Poller {
  base::Duration timeout{0};   // how long the whole wait may last
  base::Duration interval{0};  // the first pause between two checks
  std::function<base::Time()> now;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;

  // Calls check (with a context limited to timeout) until it reports done,
  // pausing interval, then 1.5 times longer each time up to 15 s. Two
  // transient failures in a row are tolerated, a third or any other failure
  // ends the wait with that error; the deadline ends it with a
  // WaitTimeoutError, the caller's cancellation with its error.
  base::Error Until(const base::Context& ctx, const std::string& what,
                    const std::function<Check(const base::Context&)>& check) const;
};

// A Poller with the real clock and sleepContext.
Poller NewPoller(base::Duration timeout, base::Duration interval);

// Waits d or until ctx ends; ctx's error when it ended first.
base::Error sleepContext(const base::Context& ctx, base::Duration d);

// Whether a failed check may be tried again: not a cancellation or
// deadline, an API error only for 429 and 5xx, not a usage or
// authentication error; anything else (network, broken answer) is.
bool isTransient(const base::Error& err);

}  // namespace tav::scanflow
