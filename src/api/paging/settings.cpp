/*
 * Builds paging parameters for full, read-ahead pages, optionally sorted and checked.
 */
#include "api/paging/settings.h"

#include <string>

namespace tav::paging {

Params FullPages(int64_t limit) {
  Params params;
  params.Size = kMaxPageSize;
  params.Limit = limit;
  params.ReadAhead = true;
  return params;
}

base::Result<Params> CheckedFullPages(int64_t limit, std::string_view sort) {
  Params params = FullPages(limit);
  if (!sort.empty()) params.Sort = {std::string(sort)};
  // CheckParams, not this function, refuses a negative limit or a malformed sort.
  if (base::Error err = CheckParams(params)) return err;
  return params;
}

}  // namespace tav::paging
