/*
 * Checks the --repo flag of push and download and builds a repository's address from a resolved
 * profile. The address is the profile's registry URL with trailing slashes removed, followed by
 * the path that JoinPath makes from the optional owner and the repository name. The registry URL
 * is parsed only to confirm that it has a host; the profile's string is what gets joined.
 */
#include "cmd/repourl/repourl.h"

#include "api/segments.h"
#include "base/format.h"
#include "base/url.h"
#include "errs/errs.h"

namespace tav::repourl {

base::Error CheckRepoFlag(const std::string& repo, const std::string& what) {
  if (repo.empty()) return errs::Usagef("--repo is required: name the repository to %s", what);
  // A slash is refused because the owner segment is added from the profile, never from --repo.
  if (repo.find('/') != std::string::npos) {
    return errs::Usagef(
        "--repo takes the repository name only (got %q); on Tavrin Cloud the owner comes from the profile, set it with "
        "--owner",
        repo);
  }
  return {};
}

base::Result<std::string> RepositoryURL(const std::string& repo, const config::Resolved& profile) {
  // On a cloud profile the owner must be known, but it may be empty. An empty owner, as set by
  // `--owner=`, adds no segment, so the path is the repository alone.
  if (profile.Product == "cloud" && !profile.Owner.has_value()) {
    return errs::Usagef(
        "the owner of this Tavrin Cloud profile is not known; pass --owner <name> (or --owner= for a custom domain)");
  }
  std::vector<std::string> segments;
  if (profile.Owner && !profile.Owner->empty()) segments.push_back(*profile.Owner);
  segments.push_back(repo);
  auto path = api::JoinPath(segments);
  if (!path.ok()) return path.error();
  // The parse result only decides whether the URL is refused; a URL that parses but has no host is
  // refused too.
  auto u = base::url::Parse(profile.RegistryURL);
  if (!u.ok() || u->host.empty()) {
    return base::Errorf("the registry URL %q of the profile is not a valid URL; fix it with --registry-url",
                        profile.RegistryURL);
  }
  std::string base = profile.RegistryURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + *path;
}

base::Error NoHost() {
  return errs::Usagef(
      "no host is selected; pass --hostname or set TAVRIN_HOST (or add a profile with `tav profile add <host>`)");
}

}  // namespace tav::repourl
