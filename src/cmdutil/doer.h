// What the Factory's hostinfo::Doer implementations share: the program's
// HTTP answer as the small answer hostinfo speaks.
#pragma once

#include "hostinfo/doer.h"
#include "httpx/client.h"

namespace tav::cmdutil {

// The status, every header value (name by name, each name's values in order)
// and the body of resp, which gives its body up.
hostinfo::Response HostinfoResponse(httpx::Response& resp);

}  // namespace tav::cmdutil
