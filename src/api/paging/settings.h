// The paging a command asks for when it lists rows for a person: full pages
// (the most one answer holds), so a long list takes as few requests as it
// can, and the command's --limit and --sort.
//
//   auto params = paging::CheckedFullPages(o->limit, o->sort);
//   if (!params.ok()) return params.error();   // refused before any request
//   auto rows = base::Collect(backend->ListAccessTokens(ctx, *params));
#pragma once

#include <cstdint>
#include <string_view>

#include "api/paging/paging.h"
#include "base/result.h"

namespace tav::paging {

// Full pages, at most limit rows (0: all), in the server's order; the
// caller takes every row, so the pages after the first are read ahead.
Params FullPages(int64_t limit = 0);

// Full pages, at most limit rows (0: all), sorted by the one entry sort
// ("property,asc" or "property,desc") when it is not empty. A negative limit
// or a malformed sort is the usage error of CheckParams.
base::Result<Params> CheckedFullPages(int64_t limit, std::string_view sort = {});

}  // namespace tav::paging
