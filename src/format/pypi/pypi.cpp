#include "format/pypi/pypi.h"

#include "base/format.h"
#include "base/url.h"
#include "errs/errs.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::pypi {

namespace {

// ^[A-Za-z0-9][A-Za-z0-9._-]*$
bool repoName(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kNone;
  t.SetupTargets = format::TargetsOf("pypi");
  t.TokenInBasicPassword = true;
  return t;
}

base::Result<std::string> repositoryURL(const format::SetupRequest& req) {
  if (req.Repo.empty()) {
    return errs::Usagef("pypi setup needs --repo: the repository name is part of the URL that twine uploads to");
  }
  if (!repoName(req.Repo)) {
    return errs::Usagef("--repo %q is not a repository name (letters, digits, '.', '_' and '-')", req.Repo);
  }
  std::string url = setupkit::TrimSlashes(req.RegistryURL);
  if (url.empty()) return base::Errorf("the profile has no registry URL; run 'tav profile doctor'");
  if (!req.Owner.empty()) url += "/" + base::url::PathEscape(req.Owner);
  return url + "/" + req.Repo;
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  auto url = repositoryURL(req);
  if (!url.ok()) return url.error();
  if (req.Token.empty()) return base::Errorf("pypi setup has no token to write (internal error)");
  if (req.Username.empty()) return base::Errorf("pypi setup needs the account name of the token (internal error)");
  if (setupkit::HasControl(req.Username)) {
    return errs::Usagef("the account name of the token contains a control character and cannot be written safely");
  }
  if (setupkit::HasControl(req.Token)) {
    return errs::Usagef(
        "the token contains a control character (a line break, for example) and cannot be written safely; check %s",
        req.TokenEnv);
  }
  auto path = [](const char* section, const char* key) {
    return mergefile::Path{mergefile::Node(section), mergefile::Node(key)};
  };
  format::SetupPlan plan;
  plan.Files.push_back({req.File,
                        "ini",
                        {mergefile::Append(path("distutils", "index-servers"), "tavrin-default"),
                         mergefile::Set(path("tavrin-default", "repository"), *url),
                         mergefile::Set(path("tavrin-default", "username"), req.Username),
                         mergefile::Set(path("tavrin-default", "password"), req.Token)}});
  return plan;
}

}  // namespace tav::pypi
