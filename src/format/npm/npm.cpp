/*
 * Setup side of the npm format: it builds the .npmrc entries that point npm at the repository and
 * carry the token under the registry-specific key.
 */
#include "format/npm/npm.h"

#include "base/format.h"
#include "base/url.h"
#include "errs/errs.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::npm {

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kDollarBrace;
  t.PushKind = format::PushKind::kDocument;
  t.SetupTargets = format::TargetsOf("npm");
  return t;
}

base::Result<std::string> authKeyOf(const std::string& registry) {
  auto u = base::url::Parse(registry);
  if (!u.ok() || u->host.empty()) {
    return errs::Usagef("the registry URL %q of the profile is not a valid URL; check the registry URL of the profile",
                        registry);
  }
  return "//" + u->host + u->EscapedPath() + ":_authToken";
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  if (base::Error err = setupkit::RequireRepo("npm", req)) return err;
  // Refused before any URL is worked out.
  if (req.Scope == format::kScopeProject && req.TokenEmbedded) {
    return errs::Usagef(
        "npm setup does not write the plain token into a project .npmrc (%s): that file sits in the project "
        "directory and can be committed or published; drop --embed-token to write the ${%s} reference, or use "
        "--scope user",
        req.File, req.TokenEnv);
  }
  auto url = setupkit::RepoURL(req);
  if (!url.ok()) return url.error();
  // The trailing "/" is kept both in the registry value and in the auth key's path.
  std::string registry = *url + "/";
  auto key = authKeyOf(registry);
  if (!key.ok()) return key.error();
  format::SetupPlan plan;
  plan.Files.push_back(
      {req.File,
       "npmrc",
       {mergefile::Set({mergefile::Node("registry")}, registry), mergefile::Set({mergefile::Node(*key)}, req.Token)}});
  // Scoped use is left to the user as a manual step, not written by the plan.
  plan.Manual.push_back(
      "To use Tavrin only for one scope instead of as the main registry, replace the registry line with "
      "@your-scope:registry=" +
      registry + " in the .npmrc that was just edited.");
  return plan;
}

}  // namespace tav::npm
