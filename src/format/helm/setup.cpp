// The setup of Helm's own client: `helm repo add` for a classic chart
// repository, or an entry in Helm's registry configuration that makes Helm
// ask docker-credential-tavrin (or, with --embed-token, `helm registry login`).
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/registry.h"
#include "format/repourl.h"
#include "format/setupkit/setupkit.h"
#include "json/read.h"
#include "mergefile/mutation.h"
#include "platform/env.h"
#include "platform/exec.h"
#include "platform/readfile.h"

namespace tav::helm {

namespace {

constexpr std::string_view kInstallGuide = "https://helm.sh/docs/intro/install/";
constexpr std::string_view kPushPlugin = "https://github.com/chartmuseum/helm-push";
constexpr std::size_t kMaxRegistryConfig = 16 << 20;

struct registry {
  std::string Host;
  bool PlainHTTP = false;
};

base::Result<registry> parseRegistry(const std::string& registry_url) {
  auto host = setupkit::RegistryHost(registry_url);
  if (!host.ok()) return host.error();
  auto u = base::url::Parse(registry_url);  // it parses: it has a host
  return registry{std::move(*host), u.ok() && base::ToLower(u->scheme) == "http"};
}

std::string pushLine(const format::SetupRequest& req, const std::string& host) {
  std::string line = "Push a packaged chart with: helm push <chart>.tgz oci://" + host;
  if (!req.Owner.empty()) line += "/" + req.Owner;
  return line + "/" + (req.Repo.empty() ? "<repo>" : req.Repo);
}

constexpr std::string_view kPlainHTTPNote = "The registry uses plain HTTP: helm push and helm pull need --plain-http.";

bool isAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The registry file in dir, the path cleaned.
std::string registryFileIn(const std::string& dir) { return base::Clean(base::JoinPath(dir, "registry/config.json")); }

}  // namespace

format::Traits Format::Traits() const {
  return {.EnvRef = format::EnvRefStyle::kDollar,
          .PushKind = format::PushKind::kFile,
          .SetupTargets = format::TargetsOf("helm"),
          .TokenInBasicPassword = true,
          .UsernameInFile = false,
          .NeedsBearerExchange = true};
}

std::string Format::getenv(const std::string& name) const { return Getenv ? Getenv(name) : platform::Getenv(name); }

base::Result<std::string> Format::lookPath(const std::string& name) const {
  return LookPath ? LookPath(name) : platform::LookPath(name);
}

base::Error Format::checkHelm() const {
  if (!lookPath("helm").ok()) {
    return base::Errorf(
        "helm is not on PATH (or is not executable): setup runs it. Install Helm (%s) and run the command again",
        kInstallGuide);
  }
  return {};
}

std::string Format::registryConfigPath(const std::string& home) const {
  if (std::string v = getenv("HELM_REGISTRY_CONFIG"); isAbs(v)) return v;
  if (std::string v = getenv("HELM_CONFIG_HOME"); isAbs(v)) return registryFileIn(v);
  std::string dir;
  std::string os = OS.empty() ? "linux" : OS;
  if (std::string xdg = getenv("XDG_CONFIG_HOME"); isAbs(xdg)) {
    dir = base::JoinPath(xdg, "helm");
  } else if (os == "darwin") {
    dir = base::JoinPath(home, "Library/Preferences/helm");
  } else if (os == "windows") {
    std::string appdata = getenv("APPDATA");
    dir = base::JoinPath(isAbs(appdata) ? appdata : base::JoinPath(home, "AppData/Roaming"), "helm");
  } else {
    dir = base::JoinPath(home, ".config/helm");
  }
  return registryFileIn(dir);
}

bool Format::hasEntry(const std::string& file, const std::string& member, const std::string& host) const {
  std::string text;
  if (ReadFile) {
    auto got = ReadFile(file);
    if (!got.ok()) return false;
    text = std::move(*got);
  } else {
    auto got = platform::ReadWholeFile(file, kMaxRegistryConfig);
    if (!got.ok() || !*got) return false;
    text = std::move(**got);
  }
  auto doc = json::Parse(text);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return false;
  std::optional<json::Value> found;
  for (const json::Member& m : doc->Members()) {
    if (m.Name == member) found = m.Value;
  }
  if (!found || found->kind() != json::Kind::kObject) return false;
  for (const json::Member& entry : found->Members()) {
    if (entry.Name == host) return true;
  }
  return false;
}

base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  if (req.Mode.empty() || req.Mode == "classic") return planClassic(req);
  if (req.Mode == "oci") return req.TokenEmbedded ? planOCILogin(req) : planOCIHelper(req);
  return errs::Usagef("unknown --mode %q; use classic or oci", req.Mode);
}

base::Result<format::SetupPlan> Format::planClassic(const format::SetupRequest& req) const {
  if (!req.TokenEmbedded) {
    return errs::Usagef(
        "helm setup in classic mode stores the password in plain text in repositories.yaml (helm repo add asks no "
        "credential helper and cannot read the environment), so it needs --embed-token; or use --mode oci, which "
        "keeps the token off the disk");
  }
  if (base::Error err = checkHelm()) return err;
  if (req.Username.empty() || req.Token.empty()) {
    return base::Error::New("helm setup needs the account name and the token (internal error)");
  }
  if (req.Repo.empty()) {
    return errs::Usagef(
        "helm setup in classic mode needs --repo: the name of the repository to add (for example --repo my-charts)");
  }
  auto url = format::RepositoryURL(req.RegistryURL, req.Owner, req.Repo);
  if (!url.ok()) return url.error();
  format::SetupPlan plan;
  format::Command cmd;
  cmd.Description = "Register the chart repository with helm";
  cmd.Name = "helm";
  cmd.Args = {"repo", "add", req.Repo, *url, "--username", req.Username, "--password-stdin", "--force-update"};
  cmd.Stdin = req.Token;
  cmd.StdinKeptIn = "Helm's repositories.yaml";
  plan.Commands.push_back(std::move(cmd));
  plan.Manual.push_back("Update the chart index: helm repo update " + req.Repo);
  plan.Manual.push_back(base::Sprintf(
      "To push charts install the plugin once (helm plugin install %s), then: helm cm-push <chart-dir-or-tgz> %s",
      kPushPlugin, req.Repo));
  return plan;
}

base::Result<format::SetupPlan> Format::planOCIHelper(const format::SetupRequest& req) const {
  auto reg = parseRegistry(req.RegistryURL);
  if (!reg.ok()) return reg.error();
  std::string program(kHelperProgram);
  if (!lookPath(program).ok()) {
    return base::Errorf(
        "%s is not on PATH (or is not executable): Helm needs it to get the token without storing it. Install it (it "
        "is delivered with tav) in a directory on PATH, for example next to the tav binary, and run the command "
        "again; or use --embed-token to log helm in with the token stored in plain text",
        program);
  }
  std::string file = registryConfigPath(req.Root);
  format::SetupPlan plan;
  plan.Files.push_back(
      {file, "json", {mergefile::Set({mergefile::Node("credHelpers"), mergefile::Node(reg->Host)}, "tavrin")}});
  if (hasEntry(file, "auths", reg->Host)) {
    plan.Manual.push_back(base::Sprintf(
        "The registry config already has an \"auths\" entry for %s. Helm asks the helper first, so that entry is no "
        "longer used, but it still holds a credential on disk; remove it from %s if you do not need it (or run 'helm "
        "registry logout %s').",
        reg->Host, file, reg->Host));
  }
  plan.Manual.push_back(base::Sprintf(
      "Helm runs %s on every request to %s; keep it on PATH. It reads the token from %s or from a personal access "
      "token stored by 'tav auth login'; it rejects a stored login session, so create a token with 'tav token "
      "create' first.",
      program, reg->Host, req.TokenEnv));
  plan.Manual.push_back(pushLine(req, reg->Host));
  if (reg->PlainHTTP) plan.Manual.emplace_back(kPlainHTTPNote);
  return plan;
}

base::Result<format::SetupPlan> Format::planOCILogin(const format::SetupRequest& req) const {
  auto reg = parseRegistry(req.RegistryURL);
  if (!reg.ok()) return reg.error();
  if (base::Error err = checkHelm()) return err;
  if (req.Username.empty() || req.Token.empty()) {
    return base::Error::New("helm setup needs the account name and the token (internal error)");
  }
  format::SetupPlan plan;
  format::Command cmd;
  cmd.Description = "Log helm in to the OCI registry";
  cmd.Name = "helm";
  cmd.Args = {"registry", "login", reg->Host, "--username", req.Username, "--password-stdin"};
  if (reg->PlainHTTP) cmd.Args.push_back("--plain-http");
  cmd.Stdin = req.Token;
  cmd.StdinKeptIn = "Helm's registry config";
  plan.Commands.push_back(std::move(cmd));
  std::string file = registryConfigPath(req.Root);
  if (hasEntry(file, "credHelpers", reg->Host)) {
    plan.Files.push_back(
        {file, "json", {mergefile::Remove({mergefile::Node("credHelpers"), mergefile::Node(reg->Host)})}});
  }
  plan.Manual.push_back(
      "Helm stores this login in plain text in its registry config. To keep the token off the disk, run 'tav helm "
      "setup --mode oci' again without --embed-token once docker-credential-tavrin is installed.");
  plan.Manual.push_back(pushLine(req, reg->Host));
  if (reg->PlainHTTP) plan.Manual.emplace_back(kPlainHTTPNote);
  return plan;
}

std::string Format::SetupNote() const {
  return "Helm has two modes. --mode classic (the default) runs \"helm repo add\" for the\n"
         "chart repository and needs --repo. Helm stores that password in plain text in\n"
         "repositories.yaml and cannot read it from the environment or ask a credential\n"
         "helper, so classic mode needs --embed-token; the token goes to helm on stdin,\n"
         "never on the command line.\n"
         "--mode oci edits the registry config of Helm (registry/config.json, or\n"
         "HELM_REGISTRY_CONFIG): only credHelpers[<host>] = \"tavrin\" is written, so Helm\n"
         "runs the credential helper docker-credential-tavrin on every request and the\n"
         "token never lands on disk. The helper must be on PATH; setup fails with the fix\n"
         "if it is not. Entries of other hosts, auths and credsStore are left as they\n"
         "are. With --embed-token, oci mode runs \"helm registry login\" instead (Helm keeps\n"
         "the login in plain text) and removes credHelpers[<host>], because Helm asks\n"
         "the helper first.\n"
         "Commands run after you confirm them (--yes skips the question); --dry-run and\n"
         "--print only list them.";
}

}  // namespace tav::helm
