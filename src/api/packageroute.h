// Package routes: every format keeps its packages under a route family of
// its own, and which coordinates an operation needs differs per format.
// PackageRouteFor maps a format, an operation and a coordinate to a route,
// refusing with a usage error what the panel cannot serve; Path turns the
// route into the escaped request path of one repository.
//
//   auto route = api::PackageRouteFor("HELM", api::RouteMode::kTags, ref);
//   auto path = route->Path(owner, repo);   // /api/helm/charts/[owner/]repo/chart/tags
//   // route->Query goes out as the query, with the paging members for lists
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/packageref.h"
#include "api/records.h"
#include "base/result.h"
#include "base/url.h"

namespace tav::api {

// The operation a route is for.
enum class RouteMode { kList = 0, kTags = 1, kShow = 2, kDelete = 3 };

struct PackageRoute {
  std::string Kind;               // the format's route family, right after "api"
  std::string Plural;             // the collection
  std::vector<std::string> Rest;  // segments after the repository
  base::url::Values Query;        // members the route needs besides paging; empty for none
  bool Paged = false;             // exactly the list mode
  bool Searchable = false;        // a name search (q) may be added; list mode only

  // "/api/<Kind>/<Plural>[/<owner>]/<repo>/<Rest...>", each segment checked
  // and escaped; the owner is left out when empty.
  base::Result<std::string> Path(std::string_view owner, std::string_view repo) const;
};

base::Result<PackageRoute> PackageRouteFor(std::string_view repo_type, RouteMode mode, const PackageRef& ref);

// One package answer: an object, or a JSON string (a manifest sent as text),
// which becomes the single member "manifest".
base::Result<PackageItem> DecodePackageItem(std::string_view body);

// A tag list: an array whose strings become {"tag": ...} and whose objects
// are kept; empty text and null give no tags.
base::Result<std::vector<PackageItem>> DecodePackageTags(std::string_view body);

}  // namespace tav::api
