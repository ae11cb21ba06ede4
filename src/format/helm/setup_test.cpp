#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "format/helm/helm.h"

namespace tav::helm {
namespace {

// A Helm value whose system is a table: programs on PATH, files, variables.
struct World {
  std::vector<std::string> onPath = {"helm", "docker-credential-tavrin"};
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  std::string os;

  Format Make() const {
    Format h;
    auto path = onPath;
    h.LookPath = [path](const std::string& name) -> base::Result<std::string> {
      for (const auto& p : path) {
        if (p == name) return "/usr/bin/" + name;
      }
      return base::Error::New("not found");
    };
    auto f = files;
    h.ReadFile = [f](const std::string& name) -> base::Result<std::string> {
      auto it = f.find(name);
      if (it == f.end()) return base::Error::New("no such file");
      return it->second;
    };
    auto e = env;
    h.Getenv = [e](const std::string& name) {
      auto it = e.find(name);
      return it == e.end() ? std::string() : it->second;
    };
    h.OS = os;
    return h;
  }
};

format::SetupRequest Request(const std::string& mode, bool embed) {
  format::SetupRequest r;
  r.Scope = "user";
  r.Root = "/home/u";
  r.File = "/home/u/.config/helm/repositories.yaml";
  r.Repo = "charts";
  r.RegistryURL = "https://reg.example:8443/";
  r.Owner = "acme";
  r.TokenEnv = "TAVRIN_TOKEN";
  r.TokenEmbedded = embed;
  r.Token = embed ? "tok-123456" : "$TAVRIN_TOKEN";
  r.Username = embed ? "alice" : "";
  r.Mode = mode;
  return r;
}

constexpr const char* kConfig = "/home/u/.config/helm/registry/config.json";

TEST(HelmSetup, ClassicRunsRepoAddWithTheTokenOnStdinOnly) {
  auto plan = World().Make().PlanSetup(base::Context(), Request("", true));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Files.empty());
  ASSERT_EQ(plan->Commands.size(), 1u);
  const auto& c = plan->Commands[0];
  EXPECT_EQ(c.Name, "helm");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"repo", "add", "charts", "https://reg.example:8443/acme/charts",
                                              "--username", "alice", "--password-stdin", "--force-update"}));
  EXPECT_EQ(c.Stdin, "tok-123456");
  for (const auto& a : c.Args) EXPECT_EQ(a.find("tok-123456"), std::string::npos);
  ASSERT_EQ(plan->Manual.size(), 2u);
  EXPECT_EQ(plan->Manual[0], "Update the chart index: helm repo update charts");
  EXPECT_TRUE(plan->Manual[1].ends_with("then: helm cm-push <chart-dir-or-tgz> charts")) << plan->Manual[1];
  EXPECT_FALSE(plan->Validate("tok-123456"));
}

// The URL that helm repo add stores: owner and repository each stay one
// escaped segment, so no name can add a path, a query or a fragment to it;
// the repository's own name in Helm is the name as typed.
TEST(HelmSetup, ClassicEscapesTheNamesInTheRepositoryURL) {
  struct Case {
    std::string owner, repo, url;
  };
  const Case cases[] = {
      {"acme", "charts", "https://reg.example:8443/acme/charts"},
      {"", "charts", "https://reg.example:8443/charts"},
      {"team a", "my charts", "https://reg.example:8443/team%20a/my%20charts"},
      {"acme", "c?x=1#top", "https://reg.example:8443/acme/c%3Fx=1%23top"},
      {"a/b", "c", "https://reg.example:8443/a%2Fb/c"},
  };
  for (const auto& c : cases) {
    auto req = Request("classic", true);
    req.Owner = c.owner;
    req.Repo = c.repo;
    auto plan = World().Make().PlanSetup(base::Context(), req);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    ASSERT_EQ(plan->Commands.size(), 1u);
    const auto& args = plan->Commands[0].Args;
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[2], c.repo);
    EXPECT_EQ(args[3], c.url) << c.owner << " " << c.repo;
  }
  auto climbing = Request("classic", true);
  climbing.Repo = "..";
  auto plan = World().Make().PlanSetup(base::Context(), climbing);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(),
            "invalid path segment \"..\": it holds a \"..\" part, which would leave the route and which the server "
            "counts as a path traversal probe");
}

TEST(HelmSetup, Refusals) {
  struct Case {
    std::string name;
    World world;
    format::SetupRequest req;
    std::string want;
  };
  World nohelm;
  nohelm.onPath = {"docker-credential-tavrin"};
  World nohelper;
  nohelper.onPath = {"helm"};
  auto norepo = Request("classic", true);
  norepo.Repo = "";
  auto nouser = Request("oci", true);
  nouser.Username = "";
  auto nohost = Request("oci", false);
  nohost.RegistryURL = "reg.example";
  std::vector<Case> cases = {
      {"upper-case mode", World(), Request("OCI", false), "unknown --mode \"OCI\"; use classic or oci"},
      {"classic without embed, even without helm", nohelm, Request("classic", false),
       "helm setup in classic mode stores the password in plain text in repositories.yaml (helm repo add asks no "
       "credential helper and cannot read the environment), so it needs --embed-token; or use --mode oci, which "
       "keeps the token off the disk"},
      {"classic without helm", nohelm, Request("classic", true),
       "helm is not on PATH (or is not executable): setup runs it. Install Helm (https://helm.sh/docs/intro/install/) "
       "and run the command again"},
      {"classic without repo", World(), norepo,
       "helm setup in classic mode needs --repo: the name of the repository to add (for example --repo my-charts)"},
      {"login without user", World(), nouser, "helm setup needs the account name and the token (internal error)"},
      {"helper plan without the helper", nohelper, Request("oci", false),
       "docker-credential-tavrin is not on PATH (or is not executable): Helm needs it to get the token without "
       "storing it. Install it (it is delivered with tav) in a directory on PATH, for example next to the tav "
       "binary, and run the command again; or use --embed-token to log helm in with the token stored in plain text"},
      {"registry URL without scheme", World(), nohost,
       "the registry URL \"reg.example\" of the profile has no host; set it with --registry-url"},
  };
  for (const auto& c : cases) {
    auto plan = c.world.Make().PlanSetup(base::Context(), c.req);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().Message(), c.want) << c.name;
  }
}

TEST(HelmSetup, HelperPlanWritesOnlyTheHostsCredHelper) {
  World w;
  w.files[kConfig] = R"({"auths":{"reg.example:8443":{"auth":"eA=="}},"credHelpers":{"other":"x"}})";
  auto req = Request("oci", false);
  req.RegistryURL = "http://reg.example:8443/some/path";
  req.Repo = "";
  auto plan = w.Make().PlanSetup(base::Context(), req);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Commands.empty());
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Files[0].Path, kConfig);
  EXPECT_EQ(plan->Files[0].Format, "json");
  ASSERT_EQ(plan->Files[0].Mutations.size(), 1u);
  EXPECT_EQ(plan->Files[0].Mutations[0].Value, "tavrin");
  ASSERT_EQ(plan->Files[0].Mutations[0].Path.size(), 2u);
  EXPECT_EQ(plan->Files[0].Mutations[0].Path[0].Name, "credHelpers");
  EXPECT_EQ(plan->Files[0].Mutations[0].Path[1].Name, "reg.example:8443");
  ASSERT_EQ(plan->Manual.size(), 4u);
  EXPECT_TRUE(plan->Manual[0].starts_with("The registry config already has an \"auths\" entry for reg.example:8443."));
  EXPECT_TRUE(plan->Manual[1].starts_with("Helm runs docker-credential-tavrin on every request to reg.example:8443"));
  EXPECT_EQ(plan->Manual[2], "Push a packaged chart with: helm push <chart>.tgz oci://reg.example:8443/acme/<repo>");
  EXPECT_EQ(plan->Manual[3], "The registry uses plain HTTP: helm push and helm pull need --plain-http.");
}

TEST(HelmSetup, LoginPlanRemovesTheHelperEntryOnlyWhenThere) {
  for (bool entry : {false, true}) {
    World w;
    if (entry) w.files[kConfig] = R"({"credHelpers":{"reg.example:8443":"tavrin","other":"x"}})";
    auto plan = w.Make().PlanSetup(base::Context(), Request("oci", true));
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    ASSERT_EQ(plan->Commands.size(), 1u);
    EXPECT_EQ(plan->Commands[0].Args, (std::vector<std::string>{"registry", "login", "reg.example:8443", "--username",
                                                                "alice", "--password-stdin"}));
    EXPECT_EQ(plan->Commands[0].Stdin, "tok-123456");
    ASSERT_EQ(plan->Files.size(), entry ? 1u : 0u);
    if (entry) {
      EXPECT_EQ(plan->Files[0].Mutations[0].Op, mergefile::Op::kRemove);
    }
    ASSERT_EQ(plan->Manual.size(), 2u);
    EXPECT_EQ(plan->Manual[1], "Push a packaged chart with: helm push <chart>.tgz oci://reg.example:8443/acme/charts");
  }
  auto req = Request("oci", true);
  req.RegistryURL = "HTTP://reg.example";
  auto plan = World().Make().PlanSetup(base::Context(), req);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Commands[0].Args.back(), "--plain-http");
  EXPECT_EQ(plan->Manual.back(), "The registry uses plain HTTP: helm push and helm pull need --plain-http.");
}

TEST(HelmSetup, RegistryConfigPath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string os;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "", "/home/u/.config/helm/registry/config.json"},
      {{{"HELM_REGISTRY_CONFIG", "/etc/helm/reg.json"}, {"HELM_CONFIG_HOME", "/x"}}, "", "/etc/helm/reg.json"},
      {{{"HELM_REGISTRY_CONFIG", "rel/reg.json"}}, "", "/home/u/.config/helm/registry/config.json"},
      {{{"HELM_CONFIG_HOME", "/cfg/helm/"}, {"XDG_CONFIG_HOME", "/xdg"}}, "", "/cfg/helm/registry/config.json"},
      {{{"XDG_CONFIG_HOME", "/xdg"}}, "", "/xdg/helm/registry/config.json"},
      {{{"XDG_CONFIG_HOME", "xdg"}}, "darwin", "/home/u/Library/Preferences/helm/registry/config.json"},
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"APPDATA", "/appdata"}}, "windows", "/xdg/helm/registry/config.json"},
      {{{"APPDATA", "/appdata"}}, "windows", "/appdata/helm/registry/config.json"},
      {{}, "windows", "/home/u/AppData/Roaming/helm/registry/config.json"},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    w.os = c.os;
    EXPECT_EQ(w.Make().registryConfigPath("/home/u"), c.want) << c.os;
  }
}

TEST(HelmSetup, HasEntryMatchesTheHostExactly) {
  World w;
  w.files["/f"] = R"({"auths":{"reg.example":{}},"credHelpers":"not an object"})";
  w.files["/bad"] = "{not json";
  Format h = w.Make();
  EXPECT_TRUE(h.hasEntry("/f", "auths", "reg.example"));
  EXPECT_FALSE(h.hasEntry("/f", "auths", "REG.example"));
  EXPECT_FALSE(h.hasEntry("/f", "auths", "https://reg.example"));
  EXPECT_FALSE(h.hasEntry("/f", "credHelpers", "reg.example"));
  EXPECT_FALSE(h.hasEntry("/bad", "auths", "reg.example"));
  EXPECT_FALSE(h.hasEntry("/missing", "auths", "reg.example"));
}

}  // namespace
}  // namespace tav::helm
