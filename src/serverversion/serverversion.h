// The release of a Tavrin OS server, asked at GET <api>/api/info, and the
// judgement against the oldest release the program works with.
//
//   auto info = serverversion::Fetch(ctx, client, profile.APIURL);
//   if (info.ok() && info->Status == serverversion::Outcome::kFound &&
//       serverversion::Judge(info->Release) == serverversion::Verdict::kOlder) ...
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "hostinfo/doer.h"

namespace tav::serverversion {

using Doer = hostinfo::Doer;

// The oldest Tavrin OS release the program works with.
inline constexpr std::string_view kMinimum = "26.11.0";

enum class Outcome {
  kFound = 0,       // the server named its release
  kNoEndpoint = 1,  // the server has no version endpoint (it predates it)
  kUnknown = 2,     // the answer did not tell; see Reason
};

struct Info {
  Outcome Status = Outcome::kUnknown;
  std::string Release;  // kFound: trimmed
  std::string Commit;   // kFound: trimmed, may be empty
  std::string Reason;   // kUnknown: for people
};

// Asks the server at api_url. Any answer becomes an Info; only a bad API URL
// or a failure to ask or read is an error ("version check: ...").
base::Result<Info> Fetch(const base::Context& ctx, Doer& doer, std::string_view api_url);

enum class Verdict {
  kNewEnough = 0,
  kOlder = 1,
  kNotRelease = 2,  // not [v]N.N.N with 1 to 9 digits each
};

Verdict Judge(std::string_view release);

}  // namespace tav::serverversion
