// Telling the edition of a host by asking it: a harmless sign-in request
// without credentials, and the shape of the refusal.
//
//   auto r = hostinfo::Probe(ctx, client, "https://registry.example:8443", "");
//   if (r.ok() && r->Sticky()) remember(r->Product);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "hostinfo/doer.h"
#include "hostinfo/hostinfo.h"

namespace tav::hostinfo {

// How a probe reached its result.
inline constexpr std::string_view kForced = "forced";
inline constexpr std::string_view kProbed = "probed";
inline constexpr std::string_view kUndetermined = "undetermined";

// The probe and the version check read at most this much of an answer.
inline constexpr std::size_t kProbeReadLimit = 64 * 1024;

struct ProbeResult {
  hostinfo::Product Product;  // empty when undetermined
  std::string How;            // kForced, kProbed or kUndetermined
  std::string Reason;         // for people

  // Only a probed answer is kept for the process and stored in a profile.
  bool Sticky() const { return How == kProbed; }
};

// Returns forced at once when it is not empty. Otherwise asks the host at
// api_url; an answer that settles nothing is kUndetermined, and only a bad
// API URL or a failure to ask or read is an error ("probe: ...").
base::Result<ProbeResult> Probe(const base::Context& ctx, Doer& doer, std::string_view api_url, const Product& forced);

}  // namespace tav::hostinfo
