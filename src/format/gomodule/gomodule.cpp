/*
 * Builds the setup plan and setup note of the Go module format: the traits it declares, one `go
 * env -w GOPROXY=...` command, and the manual steps for credentials and the checksum database.
 * PlanSetup checks the request in a fixed order (repository, embedded token, repository URL, host,
 * then the username on https only) and returns the first failure as its error. Before the GOPROXY
 * value is built, its "," and "|" are escaped. The host is checked character by character before
 * netrcStep writes it into a shell line. SetupNote gives the same checksum-database advice as
 * prose.
 */
#include "format/gomodule/gomodule.h"

#include "errs/errs.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::gomodule {

namespace {

// Named in the manual step as the checksum database go asks by default; Tavrin offers none in its
// place.
constexpr const char* kSumDB = "sum.golang.org";
// An invented module path, used only as an example in the texts of PlanSetup and SetupNote.
constexpr const char* kExampleModule = "git.example.com/team/hello";

}  // namespace

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kDollar;
  t.PushKind = format::PushKind::kFile;
  t.SetupTargets = format::TargetsOf("go");
  t.TokenInBasicPassword = true;
  t.UsernameInFile = true;
  return t;
}

// Returns one shell line that appends a machine/login/password line only when ~/.netrc has no
// "machine <host> " entry. The space after the host in the grep pattern keeps "r.example" from
// matching a "machine r.example:8443" line. The password stays %s and printf fills it from the
// token variable at run time. ${VAR:?...} stops the line with a message when the variable is
// unset, so the token value never appears in the plan text.
std::string netrcStep(const format::SetupRequest& req) {
  std::string host = setupkit::HostPort(req.RegistryURL);
  const std::string& user = req.Username;
  const std::string& var = req.TokenEnv;
  return "A private repository needs credentials. Add them to ~/.netrc (on Windows %USERPROFILE%\\_netrc), which the "
         "go command reads for the proxy host (a machine name with the port when the URL has one), if it has no "
         "entry for " +
         host + " yet:\n" + "grep -q 'machine " + host + " ' ~/.netrc 2>/dev/null || { printf 'machine " + host +
         " login " + user + " password %s\\n' \"${" + var + ":?set " + var + " first}\" >> ~/.netrc && chmod 600 " +
         "~/.netrc; }\n" + "A public repository needs no credentials.";
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  if (base::Error err = setupkit::RequireRepo("go", req)) return err;
  // Refused rather than ignored: no file of this plan would hold the token, so the flag would
  // change nothing without saying so.
  if (req.TokenEmbedded) {
    return errs::Usagef(
        "go setup has no file that takes the plain token, so --embed-token has no effect; the token is read from $%s "
        "through ~/.netrc (see the manual step), drop --embed-token",
        req.TokenEnv);
  }
  // GOPROXY is a list split at "," and "|": escaped, the address stays one
  // entry whatever the profile's registry URL holds.
  auto repo_url = setupkit::RepoURL(req);
  if (!repo_url.ok()) return repo_url.error();
  std::string url;
  for (char c : *repo_url) {
    if (c == ',') {
      url += "%2C";
    } else if (c == '|') {
      url += "%7C";
    } else {
      url += c;
    }
  }
  format::SetupPlan plan;
  // The trailing ",off" makes go stop with an error instead of trying any other source when this
  // repository does not have a module.
  plan.Commands.push_back({.Description = "Point GOPROXY at the repository (replaces your current GOPROXY)",
                           .Name = "go",
                           .Args = {"env", "-w", "GOPROXY=" + url + ",off"}});
  // An empty host, from a URL such as "/just/a/path", is a profile error and is reported before
  // the character check.
  std::string host = setupkit::HostPort(req.RegistryURL);
  // The host goes into a shell line: only the characters a host name and
  // a port can have.
  if (host.empty())
    return errs::Usagef("the registry URL %q of the profile has no host; fix the profile", req.RegistryURL);
  bool safe_host = true;
  // Allows ASCII letters, digits and . - : [ ] _. That is enough for a name, an IPv4 or bracketed
  // IPv6 address and a port. A quote or a space would break the shell line of netrcStep.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    safe_host = safe_host && ok;
  }
  if (!safe_host) {
    return errs::Usagef("the host of the registry URL %q cannot be written safely into a shell line; fix the profile",
                        req.RegistryURL);
  }
  // Over http no credential step is printed and no username is needed. Only the https branch
  // requires a username, because netrcStep writes it into the login field.
  if (!setupkit::IsHTTPS(req.RegistryURL)) {
    plan.Manual.push_back(
        "The registry of this profile is not https. The go command refuses to send credentials to an http proxy "
        "(\"refusing to pass credentials to insecure URL\"), so only a public repository works. For a private one, "
        "put a TLS-terminating reverse proxy in front of Tavrin and use its https URL.");
  } else {
    if (base::Error err = setupkit::RequireUsername("go", req)) return err;
    plan.Manual.push_back(netrcStep(req));
  }
  // In both branches this step comes second, so Manual always holds exactly two entries, which the
  // test relies on.
  plan.Manual.push_back(
      std::string("Tavrin has no checksum database, so go cannot verify your private modules against ") + kSumDB +
      " (and asks it about their paths). Name the module path prefixes of this repository. A module is stored under "
      "the path its uploader chose (the module line of its go.mod, for example " +
      kExampleModule +
      "), which has nothing to do with the Tavrin host or the repository name, so tav cannot work it out:\n"
      "go env GONOSUMDB GOPRIVATE   # shows the effective values; go env -w replaces the whole value, so keep the "
      "entries you want\n"
      "go env -w GONOSUMDB=<your/module/path/prefix>\n"
      "Do not use GOPRIVATE alone: it also makes go skip the proxy and fetch those modules from their own host (add "
      "GONOPROXY=none if you set it). Avoid GONOSUMDB=*, it switches checksum verification off for every module.");
  return plan;
}

// The same checksum-database advice as prose, with the example module path spliced in. The
// embedded "\n" break it into lines.
std::string Format::SetupNote() const {
  return std::string(
             "Go: tav runs \"go env -w GOPROXY=<repository URL>,off\" and prints the\nsteps it cannot do for you. One "
             "is the checksum database: Tavrin has none, so go\nneeds GONOSUMDB for the module paths of the "
             "repository. A module's path is the\none its uploader chose in go.mod (for example ") +
         kExampleModule +
         "); it is\nnot derived from the Tavrin host or the repository name, so tav cannot know it\nand the step "
         "stays manual. Use the narrowest prefix that covers your modules;\nnever GONOSUMDB=* (it switches checksum "
         "verification off for every module),\nand not GOPRIVATE (it also makes go skip the proxy).";
}

}  // namespace tav::gomodule
