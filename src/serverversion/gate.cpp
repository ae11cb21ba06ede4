/*
 * Decides whether a command may go on against a Tavrin OS server: a fresh memo in the stored hosts
 * lets it pass at once, otherwise Fetch asks the server within kCheckTimeout and Judge compares
 * the release with kMinimum. Only a missing endpoint or an older release fails, and both clear the
 * memo. A release that passes, including a build that is not a release, is remembered with its API
 * URL and time. Warnings go to ErrOut when set.
 */
#include "serverversion/gate.h"

#include "base/format.h"
#include "errs/errs.h"

namespace tav::serverversion {

namespace {

void Warn(const GateOptions& opts, const std::string& line) {
  if (opts.ErrOut) (void)opts.ErrOut->Write(line);
}

// Stores or clears the memo; a failure is only a warning.
void Remember(const GateOptions& opts, const std::optional<config::ServerCheck>& check) {
  if (!opts.Store) return;
  if (base::Error err = opts.Store->RememberServerCheck(opts.Host, check)) {
    Warn(opts, base::Sprintf("warning: could not store the version check in the profile of %s: %v\n", opts.Host, err));
  }
}

}  // namespace

bool MemoFresh(const config::ServerCheck& check, const std::string& api_url, const base::Time& now) {
  // A memo for another API URL, or for a release now judged older, never counts; the age must lie
  // in [0, 24h), so a memo dated in the future is treated as stale.
  if (check.APIURL != api_url || Judge(check.Release) == Verdict::kOlder) return false;
  base::Duration age = now.Sub(check.CheckedAt);
  return age >= base::Duration::zero() && age < kMemoLifetime;
}

base::Error Gate(const base::Context& ctx, const GateOptions& opts) {
  const base::Time now = opts.Now ? opts.Now() : base::Time::Now();
  if (opts.Store) {
    auto hosts = opts.Store->LoadHosts();
    if (hosts.ok()) {
      auto it = hosts->find(opts.Host);
      if (it != hosts->end() && it->second.Server && MemoFresh(*it->second.Server, opts.APIURL, now)) return {};
    }
  }
  if (!opts.Client) return {};

  auto [limited, cancel] = base::WithTimeout(ctx, kCheckTimeout);
  auto info = Fetch(limited, *opts.Client, opts.APIURL);
  cancel();
  // The command's own request reports a server that cannot be reached.
  if (!info.ok()) return {};

  const std::string minimum(kMinimum);
  switch (info->Status) {
    case Outcome::kNoEndpoint: Remember(opts, std::nullopt); return errs::NewServerTooOld(opts.Host, "", minimum);
    case Outcome::kUnknown:
      Warn(opts, base::Sprintf("warning: could not read the version of the Tavrin OS server at %s (%s); tav needs %s "
                               "or newer and goes on without the check\n",
                               opts.Host, info->Reason, minimum));
      return {};
    case Outcome::kFound: break;
  }
  switch (Judge(info->Release)) {
    case Verdict::kOlder: Remember(opts, std::nullopt); return errs::NewServerTooOld(opts.Host, info->Release, minimum);
    case Verdict::kNotRelease:
      Warn(opts, base::Sprintf("warning: the Tavrin OS server at %s reports the build %q, which is not a release; tav "
                               "cannot compare it with the minimum %s and goes on\n",
                               opts.Host, info->Release, minimum));
      break;
    case Verdict::kNewEnough: break;
  }
  // Reached for a release that is new enough and, after its warning, for a build that is not a
  // release.
  Remember(opts, config::ServerCheck{info->Release, opts.APIURL, now});
  return {};
}

}  // namespace tav::serverversion
