/*
 * Supplies the Maven format's traits and its setup plan. PlanSetup checks the request's username
 * and repository URL, then plans two mutations of one XML settings file that set the username and
 * the token inside a server entry with a fixed id. It also adds one manual step, built by
 * pomSnippet, that carries the repository block for pom.xml. Nothing here writes a file; the plan
 * is returned for the caller to apply.
 */
#include "format/maven/maven.h"

#include "base/strings.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::maven {

format::Traits Format::Traits() const {
  // Fixed flags the caller reads for this format; none of them depends on a request.
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kEnvDot;
  t.PushKind = format::PushKind::kMultiFile;
  t.SetupTargets = format::TargetsOf("maven");
  t.TokenInBasicPassword = true;
  t.UsernameInFile = true;
  return t;
}

std::string pomSnippet(const std::string& repo_url) {
  // One block serves both sections below, under distributionManagement for deploy and under
  // repositories for download. repo_url is inserted as given inside <url>.
  std::string block =
      "    <repository>\n"
      "      <id>tavrin</id>\n"
      "      <name>My Private Maven Repository on Tavrin</name>\n"
      "      <url>" +
      repo_url +
      "</url>\n"
      "    </repository>";
  return "Add the repository to your project's pom.xml (tav does not edit pom.xml). To deploy:\n<project ...>\n  "
         "<distributionManagement>\n" +
         block + "\n  </distributionManagement>\n</project>\n" + "To download packages as well:\n" +
         "<project ...>\n  <repositories>\n" + block + "\n  </repositories>\n</project>\n" +
         "Then deploy with: mvn compile deploy";
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  // The username is checked before anything else. A rejected one, such as one with a space or a
  // quote in the test, yields a usage error and no plan.
  if (base::Error err = setupkit::RequireUsername("maven", req)) return err;
  auto url = setupkit::RepoURL(req);
  if (!url.ok()) return url.error();
  // Builds settings/servers/server[id=...]/leaf, the path the test prints as a string.
  auto server = [](const char* leaf) {
    return mergefile::Path{mergefile::Node("settings"), mergefile::Node("servers"),
                           mergefile::NodeWhere("server", "id", "tavrin"), mergefile::Node(leaf)};
  };
  format::SetupPlan plan;
  // Both values go into req.File. req.Token is written as given, so an environment reference such
  // as the test's stays unresolved in the file.
  plan.Files.push_back(
      {req.File,
       "xml",
       {mergefile::Set(server("username"), req.Username), mergefile::Set(server("password"), req.Token)}});
  // Editing pom.xml is left to the user. *url is the repository URL that RepoURL derived from the
  // request.
  plan.Manual.push_back(pomSnippet(*url));
  return plan;
}

}  // namespace tav::maven
