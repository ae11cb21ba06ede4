// The server-version gate: before the program builds a client for a Tavrin
// OS profile it makes sure the server is new enough, asking at most once a
// day per profile and remembering a good answer in hosts.yml.
//
//   serverversion::GateOptions opts{profile.Hostname, profile.APIURL, &store, probe_client.get(),
//                                   factory_now, ios->ErrOut};
//   if (base::Error err = serverversion::Gate(ctx, opts)) return err;   // ServerTooOldError
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "serverversion/serverversion.h"

namespace tav::serverversion {

// How long a remembered good answer is trusted, and how long the gate waits
// for the server.
inline constexpr base::Duration kMemoLifetime = std::chrono::hours(24);
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(15);

struct GateOptions {
  std::string Host;                      // the profile key
  std::string APIURL;                    // the profile's API URL
  const config::Store* Store = nullptr;  // null when no configuration directory was found
  Doer* Client = nullptr;                // a client without credentials; null skips the check
  std::function<base::Time()> Now;       // the system clock when empty
  base::Writer* ErrOut = nullptr;        // warnings; none when null
};

// Whether a remembered check lets the gate pass without asking: same API
// URL, a release that is not older, checked at most 24 hours before now
// (and not in the future).
bool MemoFresh(const config::ServerCheck& check, const std::string& api_url, const base::Time& now);

// The gate for a Tavrin OS profile (the caller skips Tavrin Cloud and a
// switched-off gate). Fails only with the ServerTooOldError of errs (exit 2)
// for a server older than kMinimum or without the version endpoint; a server
// that cannot be asked or answers oddly lets the command go on, with a
// warning where the answer was odd.
base::Error Gate(const base::Context& ctx, const GateOptions& opts);

}  // namespace tav::serverversion
