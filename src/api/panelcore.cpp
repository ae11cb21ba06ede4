#include "api/panelcore.h"

#include "errs/errs.h"

namespace tav::api {

base::Seq<PackageItem> ListPackages(const base::Context& ctx, PanelEdition edition, base::Result<PackageTarget> target,
                                    const PackageFilter& filter, const paging::Params& params) {
  if (!target.ok()) return base::SeqError<PackageItem>(target.error());
  if (!filter.Q.empty() && !target->Route.Searchable) {
    return base::SeqError<PackageItem>(errs::Usagef("this list cannot be filtered by name; drop --search"));
  }
  base::url::Values fixed = target->Route.Query;
  if (!filter.Q.empty()) fixed.Set("q", filter.Q);
  return ListPages<PackageItem, PackageItem>(ctx, std::move(edition), target->Path, std::move(fixed), params,
                                             [](const PackageItem& row) { return row; });
}

base::Result<std::vector<PackageItem>> ListPackageTags(const base::Context& ctx, const PanelEdition& edition,
                                                       base::Result<PackageTarget> target) {
  if (!target.ok()) return target.error();
  auto body = edition.Get(ctx, target->Path, target->Route.Query);
  if (!body.ok()) return body.error();
  return DecodePackageTags(*body);
}

}  // namespace tav::api
