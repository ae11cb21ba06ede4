// Packages of every format: the answers are seeded as raw JSON per route
// (Repo::Packages), so each format's own members and tag lists come back as
// the test wrote them.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// The repository format each route family belongs to.
std::string FamilyType(const std::string& kind) {
  static const std::map<std::string, std::string> kTypes = {{"helm", "HELM"},   {"pypi", "PYPI"},     {"ruby", "RUBY"},
                                                            {"cargo", "CARGO"}, {"nuget", "NUGET"},   {"mvn", "MAVEN"},
                                                            {"npm", "NPM"},     {"docker", "DOCKER"}, {"go", "GOLANG"}};
  auto it = kTypes.find(kind);
  return it == kTypes.end() ? "" : it->second;
}

bool PagingMember(const std::string& name) { return name == "page" || name == "size" || name == "sort" || name == "q"; }

// The key of Repo::Packages that the request names.
std::string PackageKey(const Exchange& x) {
  const auto& seg = x.Req().Segments;
  std::size_t first = x.Cloud() ? 5 : 4;  // after api, kind, plural, [owner,] repo
  std::vector<std::string> parts = {seg[1], seg[2]};
  for (std::size_t i = first; i < seg.size(); ++i) parts.push_back(seg[i]);
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : x.Req().Query) {
    if (!PagingMember(k)) query.emplace_back(k, v);
  }
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key = base::Join(parts, "/");
  for (std::size_t i = 0; i < query.size(); ++i) key += (i == 0 ? "?" : "&") + query[i].first + "=" + query[i].second;
  return key;
}

Repo& PackageRepo(Exchange& x) {
  Repo& r = RouteRepo(x);
  if (FamilyType(x.Req().Segments[1]) != r.Type) {
    throw Refuse(404, "packageNotFound", base::Sprintf("Repository '%s' holds no such packages.", r.Name));
  }
  return r;
}

// The text a name search looks at in a row.
std::string RowName(const nlohmann::json& row) {
  for (const char* member : {"name", "artifactName", "modulePath", "tag", "version"}) {
    auto it = row.find(member);
    if (it != row.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

namespace handlers {

void GetPackage(Exchange& x) {
  Repo& r = PackageRepo(x);
  std::string key = PackageKey(x);
  auto it = r.Packages.find(key);
  if (it == r.Packages.end()) throw Refuse(404, "packageNotFound", base::Sprintf("No package at '%s'.", key));
  const nlohmann::json& answer = it->second;
  if (!answer.is_array() || !x.Req().HasQuery("page")) {
    x.JSON(200, json::parse(answer.dump()));
    return;
  }
  std::string q = base::ToLower(x.Req().QueryValue("q"));
  std::vector<json> rows;
  for (const auto& row : answer) {
    if (!q.empty() && base::ToLower(RowName(row)).find(q) == std::string::npos) continue;
    rows.push_back(json::parse(row.dump()));
  }
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

void DeletePackage(Exchange& x) {
  Repo& r = PackageRepo(x);
  std::string key = PackageKey(x);
  std::size_t erased = 0;
  for (auto it = r.Packages.begin(); it != r.Packages.end();) {
    if (it->first == key || base::HasPrefix(it->first, key + "/")) {
      it = r.Packages.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  if (erased == 0) throw Refuse(404, "packageNotFound", base::Sprintf("No package at '%s'.", key));
  x.NoContent();
}

}  // namespace handlers

}  // namespace tav::panel
