/*
 * Gives the cargo format's traits and builds its setup plan: a TOML edit naming the registry's
 * sparse index and a credential provider, plus a 'cargo login' command that receives the token on
 * standard input. PlanSetup checks for a named repository first, then requires an embedded,
 * writable token before building anything.
 */
#include "format/cargo/cargo.h"

#include "errs/errs.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::cargo {

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kNone;
  t.PushKind = format::PushKind::kFile;
  t.SetupTargets = format::TargetsOf("cargo");
  return t;
}

base::Result<std::string> indexURL(const format::SetupRequest& req) {
  auto url = setupkit::NamedRepoURL(req, "cargo setup needs --repo: the repository name is part of the index URL");
  if (!url.ok()) return url.error();
  return "sparse+" + *url + "/";
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  auto index = indexURL(req);
  if (!index.ok()) return index.error();
  // 'cargo login' reads the plain token, so a request without an embedded, non-empty token stops
  // with a usage error that names the manual command.
  if (!req.TokenEmbedded || req.Token.empty()) {
    return errs::Usagef(
        "cargo setup stores the token with 'cargo login', which needs the plain token; pass --embed-token, or run "
        "'cargo login --registry %s' yourself",
        "tavrin");
  }
  if (base::Error err = setupkit::RequireWritableToken(req)) return err;
  // Builds the TOML path registries.<registry>.<leaf>.
  auto key = [](const char* leaf) {
    return mergefile::Path{mergefile::Node("registries"), mergefile::Node("tavrin"), mergefile::Node(leaf)};
  };
  format::SetupPlan plan;
  plan.Files.push_back(
      {req.File,
       "toml",
       {mergefile::Set(key("index"), *index), mergefile::Set(key("credential-provider"), "cargo:token")}});
  // The token travels only on stdin, followed by a line feed, and the command runs in the
  // request's root directory.
  plan.Commands.push_back({.Description = "Store the token for the registry with cargo login (saved in Cargo's "
                                          "credentials.toml)",
                           .Name = "cargo",
                           .Args = {"login", "--registry", "tavrin"},
                           .Dir = req.Root,
                           .Stdin = req.Token + "\n",
                           .StdinKeptIn = "Cargo's credentials file (credentials.toml in CARGO_HOME, ~/.cargo by "
                                          "default)"});
  return plan;
}

}  // namespace tav::cargo
