/*
 * Carries out the shared operations by building request paths and sending them through the
 * edition's Call. Repository routes join api, repos, the owner segment when the edition has
 * owners, the repository and the rest. Package targets build that route only to refuse an unknown
 * owner, then take their path from the package route. Send and the package operations check a
 * failed path or target first and return its error before sending anything.
 */
#include "api/panelcore.h"

#include "api/panelcore_internal.h"
#include "api/segments.h"
#include "errs/errs.h"
#include "json/write.h"

namespace tav::api {

namespace core {

// Sends a request whose answer bytes are not read (read=false) and keeps only success or the
// error; a failed path is returned without a call.
base::Error Send(const base::Context& ctx, const PanelEdition& edition, const std::string& method,
                 const base::Result<std::string>& path, const JSONBody& body) {
  if (!path.ok()) return path.error();
  auto answer = edition.Call(ctx, method, *path, {}, body, false);
  return answer.ok() ? base::Error() : answer.error();
}

// Builds the JSON body {"enabled": true} or {"enabled": false}.
Body Enabled(bool enabled) {
  return Body::Write([&](json::Writer& w) {
    w.BeginObject();
    w.Key("enabled");
    w.Bool(enabled);
    w.EndObject();
  });
}

// a is taken by value, so a moved-in vector is extended in place and returned.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace core

base::Result<std::string> RepoRoute(const PanelEdition& edition, const std::string& repo,
                                    const std::vector<std::string>& rest) {
  std::vector<std::string> segments{"api", "repos"};
  // Only editions with owners add a segment; a known but empty owner is refused through
  // UnknownOwner before any path is joined.
  if (edition.Owner) {
    if (edition.Owner->empty()) return edition.UnknownOwner();
    segments.push_back(*edition.Owner);
  }
  segments.push_back(repo);
  // Example: owner "team", repo "web" and rest {"tokens"} join api, repos, team, web, tokens;
  // JoinPath checks each segment.
  return JoinPath(core::Concat(std::move(segments), rest));
}

// --- packages ---------------------------------------------------------------

base::Result<PackageTarget> PackageTargetFor(const PanelEdition& edition, const std::string& repo,
                                             const RepoType& repo_type, RouteMode mode, const PackageRef& ref) {
  // With owners, the repository route is built only to check that the owner
  // is known.
  if (edition.Owner) {
    if (auto check = RepoRoute(edition, repo); !check.ok()) return check.error();
  }
  auto route = PackageRouteFor(repo_type, mode, ref);
  if (!route.ok()) return route.error();
  // Editions without owners pass an empty owner to Path.
  auto path = route->Path(edition.Owner.value_or(std::string()), repo);
  if (!path.ok()) return path.error();
  return PackageTarget{std::move(*path), std::move(*route)};
}

base::Seq<PackageItem> ListPackages(const base::Context& ctx, PanelEdition edition, base::Result<PackageTarget> target,
                                    const PackageFilter& filter, const paging::Params& params) {
  if (!target.ok()) return base::SeqError<PackageItem>(target.error());
  // A name search on a route that is not Searchable is a usage error, refused before any request.
  if (!filter.Q.empty() && !target->Route.Searchable) {
    return base::SeqError<PackageItem>(errs::Usagef("this list cannot be filtered by name; drop --search"));
  }
  // The route's query is copied and q is added to the copy, so the route itself is unchanged; each
  // page merges these members through PageQuery.
  base::url::Values fixed = target->Route.Query;
  if (!filter.Q.empty()) fixed.Set("q", filter.Q);
  return ListPages<PackageItem>(ctx, std::move(edition), target->Path, std::move(fixed), params);
}

base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const PanelEdition& edition,
                                                       base::Result<PackageTarget> target) {
  if (!target.ok()) return target.error();
  // read=true, because the tags are decoded from the answer bytes.
  auto answer = edition.Call(ctx, "GET", target->Path, target->Route.Query, std::nullopt, true);
  if (!answer.ok()) return answer.error();
  return DecodePackageTags(answer->Body);
}

base::Result<PackageItem> GetPackage(const base::Context& ctx, const PanelEdition& edition,
                                     base::Result<PackageTarget> target) {
  if (!target.ok()) return target.error();
  auto answer = edition.Call(ctx, "GET", target->Path, target->Route.Query, std::nullopt, true);
  if (!answer.ok()) return answer.error();
  return DecodePackageItem(answer->Body);
}

base::Error DeletePackage(const base::Context& ctx, const PanelEdition& edition, base::Result<PackageTarget> target) {
  if (!target.ok()) return target.error();
  // The answer bytes are not read; success is an empty error.
  auto answer = edition.Call(ctx, "DELETE", target->Path, target->Route.Query, std::nullopt, false);
  return answer.ok() ? base::Error() : answer.error();
}

}  // namespace tav::api
