/*
 * Gives the Ruby format its traits and its setup plan. The plan writes a Basic credential under
 * the YAML key ":tavrin" into the requested file and registers both the base64 text and the full
 * header value as secrets. It also prints four manual steps, for the Gemfile, Bundler, gem push
 * and GEM_HOST_API_KEY, which refer to the token only through its environment variable.
 */
#include "format/ruby/ruby.h"

#include "base/encoding.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::ruby {

// No environment-reference style; pushes take a file; setup targets come from "ruby"; and the
// token travels as the Basic password.
format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kNone;
  t.PushKind = format::PushKind::kFile;
  t.SetupTargets = format::TargetsOf("ruby");
  t.TokenInBasicPassword = true;
  return t;
}

// A username is required, and an error from building the repository URL is returned as is.
base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  if (base::Error err = setupkit::RequireUsername("ruby", req)) return err;
  auto repo_url = setupkit::RepoURL(req);
  if (!repo_url.ok()) return repo_url.error();
  const std::string& url = *repo_url;
  // The credential is base64 of "user:token" behind "Basic ". Both forms go into Secrets.
  std::string b64 = base::Base64(req.Username + ":" + req.Token);
  std::string credential = "Basic " + b64;
  const std::string& user = req.Username;
  const std::string& var = req.TokenEnv;
  // The URL is one shell word in the lines users paste.
  std::string url_word = format::ShellWord(url);

  format::SetupPlan plan;
  plan.Files.push_back({req.File, "yaml", {mergefile::Set({mergefile::Node(":tavrin")}, credential)}});
  plan.Secrets = {b64, credential};
  // The steps expand $VAR in the shell instead of holding the token. Only the Bundler and gem push
  // lines use the shell-quoted URL, while the Gemfile line puts it in double quotes.
  plan.Manual = {
      "Use the repository in your Gemfile:\nsource \"" + url + "\" do\n  gem \"your_gem\"\nend",
      "Give Bundler the credentials. `bundle config` stores them in plain text in ~/.bundle/config; to keep them out "
      "of that file set the variable BUNDLE_<HOST> instead (see 'bundle config --help'). Either way the shell "
      "expands " +
          var + ":\nbundle config " + url_word + " " + user + ":$" + var,
      "Publish with the key from ~/.gem/credentials:\ngem push your_gem-1.0.0.gem --host " + url_word + " --key tavrin",
      // tr removes the line breaks that base64 puts into a long result.
      "Instead of the credentials file you can set GEM_HOST_API_KEY (it takes precedence over --key):\nexport "
      "GEM_HOST_API_KEY=\"Basic $(printf '" +
          user + ":%s' \"$" + var + "\" | base64 | tr -d '\\n')\"",
  };
  return plan;
}

}  // namespace tav::ruby
