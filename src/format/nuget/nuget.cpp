/*
 * This file defines the NuGet format's traits, its setup plan, and the path of the user's
 * NuGet.Config. PlanSetup builds the source URL from the repository name and checks that the
 * credentials can be written. It then produces XML mutations: the "tavrin" source entry goes to
 * the requested file. The user name and ClearTextPassword go to that same file, except for project
 * scope, where userFile sends them to the user's NuGet.Config found through the home_ lookup.
 */
#include "format/nuget/nuget.h"
#include "base/path.h"

#include "base/format.h"
#include "base/strings.h"
#include "format/registry.h"
#include "format/setupkit/setupkit.h"

namespace tav::nuget {

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kPercent;
  t.PushKind = format::PushKind::kFile;
  t.SetupTargets = format::TargetsOf("nuget");
  t.TokenInBasicPassword = true;
  t.UsernameInFile = true;
  return t;
}

base::Result<std::string> sourceURL(const format::SetupRequest& req) {
  auto url = setupkit::NamedRepoURL(req, "nuget setup needs --repo: the repository name is part of the source URL");
  if (!url.ok()) return url.error();
  return *url + "/v3/index.json";
}

// The path is the user-scope file of the setup table joined onto the home directory and cleaned.
// For example, home "/h" gives "/h/.nuget/NuGet/NuGet.Config" in the tests.
base::Result<std::string> Format::userFile() const {
  auto target = Traits().Target(format::kScopeUser);
  if (!target) return base::Errorf("nuget has no user scope in the setup table (internal error)");
  if (!home_) return base::Errorf("nuget setup has no way to find the home directory (internal error)");
  auto home = home_();
  if (!home.ok()) {
    return base::Errorf(
        "finding the home directory for the NuGet credentials (they always go to the user's NuGet.Config): %w; set "
        "HOME and run again",
        home.error());
  }
  // An empty or relative home is refused, so the credentials never land relative to the working
  // directory.
  if (home->empty() || (*home)[0] != '/') {
    return base::Errorf(
        "the home directory %q is not an absolute path; the NuGet credentials always go to the user's NuGet.Config, "
        "so set HOME and run again",
        *home);
  }
  return base::Clean(base::JoinPath(*home, target->File));
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  auto source = sourceURL(req);
  if (!source.ok()) return source.error();
  if (base::Error err = setupkit::RequireWritableCredentials("nuget", req)) return err;
  std::string creds_file = req.File;
  // Only project scope redirects the credentials; every other scope keeps them in req.File.
  if (req.Scope == format::kScopeProject) {
    auto user = userFile();
    if (!user.ok()) return user.error();
    creds_file = *user;
  }
  using mergefile::Node;
  using mergefile::NodeWhere;
  auto source_attr = [](const char* attr) {
    return mergefile::Path{Node("configuration"), Node("packageSources"), NodeWhere("add", "@key", "tavrin"),
                           Node(attr)};
  };
  auto cred_attr = [](const char* key) {
    return mergefile::Path{Node("configuration"), Node("packageSourceCredentials"), Node("tavrin"),
                           NodeWhere("add", "@key", key), Node("@value")};
  };
  std::vector<mergefile::Mutation> source_muts = {mergefile::Set(source_attr("@value"), *source)};
  if (base::HasPrefix(base::ToLower(*source), "http://")) {
    source_muts.push_back(mergefile::Set(source_attr("@allowInsecureConnections"), "true"));
  }
  std::vector<mergefile::Mutation> cred_muts = {mergefile::Set(cred_attr("Username"), req.Username),
                                                mergefile::Set(cred_attr("ClearTextPassword"), req.Token)};
  format::SetupPlan plan;
  // When the user file is req.File itself, everything goes into a single entry, so the same file
  // is not listed twice.
  if (creds_file == req.File) {
    source_muts.insert(source_muts.end(), cred_muts.begin(), cred_muts.end());
    plan.Files.push_back({req.File, "xml", source_muts});
  } else {
    plan.Files.push_back({req.File, "xml", source_muts});
    plan.Files.push_back({creds_file, "xml", cred_muts});
  }
  return plan;
}

}  // namespace tav::nuget
