/*
 * Implements the setup side of the pypi format. Traits declares file pushes, no environment
 * reference, and the token sent as the Basic password. PlanSetup resolves the upload URL, requires
 * writable credentials, and plans one ini edit of req.File. That edit appends tavrin-default to
 * distutils index-servers and sets that section's repository, username and password.
 */
#include "format/pypi/pypi.h"

#include "base/format.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::pypi {

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kNone;
  t.PushKind = format::PushKind::kFile;
  t.SetupTargets = format::TargetsOf("pypi");
  t.TokenInBasicPassword = true;
  return t;
}

base::Result<std::string> repositoryURL(const format::SetupRequest& req) {
  auto url = setupkit::NamedRepoURL(
      req, "pypi setup needs --repo: the repository name is part of the URL that twine uploads to");
  if (!url.ok()) return url.error();
  return *url;
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  auto url = repositoryURL(req);
  if (!url.ok()) return url.error();
  if (base::Error err = setupkit::RequireWritableCredentials("pypi", req)) return err;
  auto path = [](const char* section, const char* key) {
    return mergefile::Path{mergefile::Node(section), mergefile::Node(key)};
  };
  format::SetupPlan plan;
  // The order is fixed: the append, then repository, username and password, and PyPIPlan reads
  // mutations by index.
  plan.Files.push_back({req.File,
                        "ini",
                        {mergefile::Append(path("distutils", "index-servers"), "tavrin-default"),
                         mergefile::Set(path("tavrin-default", "repository"), *url),
                         mergefile::Set(path("tavrin-default", "username"), req.Username),
                         mergefile::Set(path("tavrin-default", "password"), req.Token)}});
  return plan;
}

}  // namespace tav::pypi
