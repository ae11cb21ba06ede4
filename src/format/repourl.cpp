/*
 * Builds registry addresses from a base URL, an optional owner and a repository, all through one
 * helper.
 */
#include "format/repourl.h"

#include <vector>

#include "api/segments.h"
#include "base/path.h"

namespace tav::format {

namespace {

base::Result<std::string> build(const std::string& registry_url, const std::string& owner, const std::string* repo) {
  std::vector<std::string> segments;
  if (!owner.empty()) segments.push_back(owner);
  if (repo != nullptr) segments.push_back(*repo);
  auto path = api::JoinPath(segments);
  if (!path.ok()) return path.error();
  return std::string(base::TrimTrailingSlashes(registry_url)) + *path;
}

}  // namespace

base::Result<std::string> RepositoryURL(const std::string& registry_url, const std::string& owner,
                                        const std::string& repo) {
  return build(registry_url, owner, &repo);
}

base::Result<std::string> OwnerURL(const std::string& registry_url, const std::string& owner) {
  return build(registry_url, owner, nullptr);
}

}  // namespace tav::format
