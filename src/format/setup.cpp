/*
 * Turns a user's setup choices into a SetupRequest and checks the SetupPlan a format returns.
 * NewSetupRequest resolves the scope's target with CheckScope, picks and checks the root
 * directory, copies the input fields, asks CheckToken whether a non-embedded token is possible,
 * and then stores either an environment reference or the plain token. SetupPlan::Validate refuses
 * an empty plan, relative or repeated file paths, and any plain token outside file values and
 * command stdin.
 */
#include "format/setup.h"
#include "base/path.h"

#include <set>

#include "base/format.h"
#include "errs/errs.h"

namespace tav::format {

base::Result<SetupTarget> CheckScope(const std::string& name, const Scope& scope, const Traits& traits) {
  // A scope the traits offer returns its target as it is; only a refusal goes on to build the list
  // of offered scopes.
  if (auto t = traits.Target(scope)) return *t;
  std::vector<Scope> scopes;
  for (const auto& t : traits.SetupTargets) scopes.push_back(t.Scope);
  // The message lists every offered scope, so the user can pick one; no other scope is tried.
  return errs::Usagef("%s setup does not support --scope %s; it supports: %s (it does not fall back to another scope)",
                      name, scope, ScopeList(scopes));
}

base::Error CheckToken(const std::string& name, const SetupTarget& target, bool embed, const Traits& traits) {
  // The target serves only the message; the decision rests on embed and on whether the format's
  // EnvRef style is supported (kNone is not, kEnvDot is).
  if (embed || Supported(traits.EnvRef)) return {};
  return errs::Usagef(
      "the %s client cannot read the token from an environment variable in %s; pass --embed-token to write the "
      "token into the file in plain text, or configure the client by hand",
      name, target.File);
}

base::Result<SetupRequest> NewSetupRequest(const std::string& name, const Traits& traits, const SetupInput& in) {
  // The scope is checked before the root, so a scope the format lacks is a usage error whatever
  // the directories are.
  auto target = CheckScope(name, in.Scope, traits);
  if (!target.ok()) return target.error();
  // Project scope roots at the working directory; every other scope roots at the home directory.
  std::string root = in.Scope == kScopeProject ? in.WorkDir : in.Home;
  // An empty or relative root is a plain error quoting it, e.g. WorkDir "w" gives (\"w\").
  if (root.empty() || root[0] != '/') {
    return base::Errorf(
        "the %s directory for --scope %s is not known (%q); set HOME or run tav from the project "
        "directory",
        name, in.Scope, root);
  }
  SetupRequest req;
  req.Scope = in.Scope;
  req.Root = root;
  // Root keeps its form but File is cleaned: Home "/home/al/" and ".m2/settings.xml" give
  // "/home/al/.m2/settings.xml".
  req.File = base::Clean(base::JoinPath(root, target->File));
  req.Repo = in.Repo;
  req.RegistryURL = in.RegistryURL;
  req.Owner = in.Owner;
  req.TokenEnv = in.TokenEnv;
  req.TokenEmbedded = in.EmbedToken;
  req.Username = in.Username;
  req.Mode = in.Mode;
  // Runs after the fields are copied; on refusal the partly filled request is dropped.
  if (base::Error err = CheckToken(name, *target, in.EmbedToken, traits)) return err;
  if (!in.EmbedToken) {
    // The reference is written in the format's style, e.g. kEnvDot and TAVRIN_TOKEN give
    // "${env.TAVRIN_TOKEN}"; any in.Token is ignored here.
    req.Token = Ref(traits.EnvRef, in.TokenEnv);
    return req;
  }
  // Embedding with no token is an auth error that names the variable the user can set.
  if (in.Token.empty()) {
    return errs::Authf("--embed-token needs a token, and there is none; run 'tav auth login' or set %s", in.TokenEnv);
  }
  req.Token = in.Token;
  return req;
}

base::Error SetupPlan::Validate(const std::string& token) const {
  // A plan must do something: at least one file change, command or manual step.
  if (Files.empty() && Commands.empty() && Manual.empty()) {
    return base::Errorf("the format returned an empty setup plan (internal error)");
  }
  // An empty token matches nothing, so with no token the leak checks below pass every plan.
  auto holds = [&token](const std::string& text) { return !token.empty() && text.find(token) != std::string::npos; };
  std::set<std::string> paths;
  for (const auto& change : Files) {
    if (change.Path.empty() || change.Path[0] != '/') {
      return base::Errorf("setup plan names the relative file %q (internal error)", change.Path);
    }
    // set::insert reports false for a path already seen, which refuses a second change of the same
    // file.
    if (!paths.insert(change.Path).second) {
      return base::Errorf("setup plan changes %s twice (internal error)", change.Path);
    }
    // The token may be a value in a file the user asked for; never the
    // name of a file or of a key, which are shown in every message.
    bool misplaced = holds(change.Path);
    // Only the key names and match values along each mutation's path are searched; the value
    // written is not, so the token may be a value.
    for (const auto& m : change.Mutations) {
      for (const auto& step : m.Path) misplaced = misplaced || holds(step.Name) || holds(step.MatchValue);
    }
    if (misplaced) return base::Errorf("setup plan puts the token in a file name or a key (internal error)");
  }
  // Stdin is not searched, which is the one place a command may carry the token.
  for (const auto& cmd : Commands) {
    if (cmd.Name.empty()) return base::Errorf("setup plan has a command without a program (internal error)");
    bool leaked = holds(cmd.Name) || holds(cmd.Dir);
    for (const auto& a : cmd.Args) leaked = leaked || holds(a);
    for (const auto& e : cmd.Env) leaked = leaked || holds(e);
    if (leaked) {
      return base::Errorf(
          "setup plan puts the token in a command line or its environment (internal error); pass it on stdin "
          "instead");
    }
  }
  for (const auto& step : Manual) {
    if (holds(step)) return base::Errorf("setup plan puts the token in a manual step (internal error)");
  }
  return {};
}

}  // namespace tav::format
