// The core that both panel clients share: paged lists and the package list
// operations. What the editions do differently (the owner segment of a path,
// the answer envelope and the problem documents of an error answer, how a
// page's members join a list's own query) is a small strategy, PanelEdition,
// that each client gives; each client keeps only what its edition does
// differently.
//
//   api::PanelEdition Client::Edition() const {
//     auto self = shared_from_this();
//     return {[self](const base::Context& c, const std::string& path, const base::url::Values& q) {
//               return self->CallRaw(c, "GET", path, q);
//             },
//             ...};
//   }
//   return api::ListPages<Wire, Row>(ctx, Edition(), path, fixed, params, convert);
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/packageroute.h"
#include "api/paging/paging.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/url.h"

namespace tav::api {

// What differs between the editions in the shared operations.
struct PanelEdition {
  // One GET of path with query: the answer's body, or the edition's error
  // (its envelope unwrapped, its problem documents decoded).
  std::function<base::Result<std::string>(const base::Context&, const std::string& path,
                                          const base::url::Values& query)>
      Get;
  // The query of one list page, from the list's own members and the page's.
  std::function<base::url::Values(const base::url::Values& fixed, const base::url::Values& page)> PageQuery;
  // How a list page that does not decode is reported.
  std::function<base::Error(const std::string& path, const base::Error& err)> PageDecodeFailure;
};

// The request path of a package operation and its route.
struct PackageTarget {
  std::string Path;
  PackageRoute Route;
};

// The row sequence of a paged list at path with its own query members; each
// page's rows are read as Wire and handed on as convert makes them.
template <class Wire, class Row>
base::Seq<Row> ListPages(const base::Context& ctx, PanelEdition edition, base::Result<std::string> path,
                         base::url::Values fixed, const paging::Params& params,
                         std::function<Row(const Wire&)> convert) {
  if (!path.ok()) return base::SeqError<Row>(path.error());
  paging::Fetch<Row> fetch =
      [edition = std::move(edition), route = *path, fixed = std::move(fixed), convert = std::move(convert)](
          const base::Context& c, const paging::Request& req) -> base::Result<paging::Page<Row>> {
    auto body = edition.Get(c, route, edition.PageQuery(fixed, req.Values()));
    if (!body.ok()) return body.error();
    auto page = paging::Decode<Wire>(*body);
    if (!page.ok()) return edition.PageDecodeFailure(route, page.error());
    paging::Page<Row> out;
    out.Meta = page->Meta;
    out.Bytes = page->Bytes;
    out.Rows.reserve(page->Rows.size());
    for (Wire& row : page->Rows) {
      if constexpr (std::is_same_v<Wire, Row>) {
        out.Rows.push_back(std::move(row));
      } else {
        out.Rows.push_back(convert(row));
      }
    }
    return out;
  };
  return paging::Iterate<Row>(ctx, params, std::move(fetch));
}

// The packages (or versions, tags, manifests) at a package list target; a
// name search only where the route allows one.
base::Seq<PackageItem> ListPackages(const base::Context& ctx, PanelEdition edition, base::Result<PackageTarget> target,
                                    const PackageFilter& filter, const paging::Params& params);

// The tags of a package: one answer, not paged.
base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const PanelEdition& edition,
                                                       base::Result<PackageTarget> target);

}  // namespace tav::api
