/*
 * Plans what `tav docker setup` writes into Docker's config.json for the profile's registry host.
 * configFile chooses the file from DOCKER_CONFIG or the request. planSetup builds one JSON change
 * that either points credHelpers at the helper or embeds a base64 login under auths. hasAuthsEntry
 * lets the helper branch warn about a leftover auths credential. System access goes through
 * SetupHooks, so tests can replace it, while Format::PlanSetup passes empty hooks to use the real
 * system.
 */
#include "format/docker/setup.h"

#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "format/docker/docker.h"
#include "format/setupkit/setupkit.h"
#include "json/read.h"
#include "mergefile/mutation.h"
#include "platform/env.h"
#include "platform/exec.h"
#include "platform/readfile.h"

namespace tav::docker {

namespace {

// config.json larger than this is not looked into for the note.
constexpr std::size_t kMaxConfigRead = 16 << 20;

// The file Docker itself reads.
base::Result<std::string> configFile(const format::SetupRequest& req, const SetupHooks& hooks) {
  std::optional<std::string> dir = hooks.Getenv ? hooks.Getenv("DOCKER_CONFIG") : platform::LookupEnv("DOCKER_CONFIG");
  // An unset or empty DOCKER_CONFIG leaves the request's own file.
  if (!dir || dir->empty()) return req.File;
  std::string path = *dir;
  // A relative directory is joined to the working directory, so "conf/docker" under
  // "/work/project" becomes "/work/project/conf/docker/config.json"; Clean also drops a trailing
  // slash.
  if (path[0] != '/') {
    base::Result<std::string> wd = hooks.Getwd ? hooks.Getwd() : platform::Getwd();
    if (!wd.ok()) return base::Errorf("finding the working directory for DOCKER_CONFIG=%q: %w", *dir, wd.error());
    path = base::JoinPath(*wd, path);
  }
  return base::Clean(base::JoinPath(path, "config.json"));
}

}  // namespace

bool hasAuthsEntry(std::string_view text, const std::string& host) {
  auto doc = json::Parse(text);
  // The key "auths" is matched case-insensitively, while the host must match exactly; invalid
  // JSON, a non-object document or a non-object auths value gives false.
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return false;
  for (const json::Member& m : doc->Members()) {
    if (!base::EqualFold(m.Name, "auths") || m.Value.kind() != json::Kind::kObject) continue;
    for (const json::Member& entry : m.Value.Members()) {
      if (entry.Name == host) return true;
    }
  }
  return false;
}

base::Result<format::SetupPlan> planSetup(const format::SetupRequest& req, const SetupHooks& hooks) {
  auto host = setupkit::RegistryHost(req.RegistryURL);
  if (!host.ok()) return host.error();
  auto file = configFile(req, hooks);
  if (!file.ok()) return file.error();
  format::SetupPlan plan;
  mergefile::Change change{*file, "json", {}};
  // This branch needs no helper on PATH; removing credHelpers[host] matters because Docker asks a
  // helper before it reads auths.
  if (req.TokenEmbedded) {
    if (req.Username.empty()) {
      return base::Error::New("docker setup with --embed-token needs the account name of the token (internal error)");
    }
    std::string value = base::Base64(req.Username + ":" + req.Token);
    change.Mutations.push_back(
        mergefile::Set({mergefile::Node("auths"), mergefile::Node(*host), mergefile::Node("auth")}, value));
    change.Mutations.push_back(mergefile::Remove({mergefile::Node("credHelpers"), mergefile::Node(*host)}));
    // The base64 value goes into the plan's secrets as well as into the file.
    plan.Secrets.push_back(value);
    plan.Manual.push_back(
        "Docker stores this login in plain text in config.json. To keep the token off the disk, run 'tav docker "
        "setup' again without --embed-token once docker-credential-tavrin is installed.");
  } else {
    std::string program(kHelperProgram);
    auto found = hooks.LookPath ? hooks.LookPath(program) : platform::LookPath(program);
    // A missing helper ends planning with an error before any change is recorded.
    if (!found.ok()) {
      return base::Errorf(
          "%s is not on PATH (or is not executable): Docker needs it to get the token without storing it. Install it "
          "(it is delivered with tav) in a directory on PATH, for example next to the tav binary, and run the "
          "command again; or use --embed-token to write the token into config.json in plain text",
          program);
    }
    change.Mutations.push_back(mergefile::Set({mergefile::Node("credHelpers"), mergefile::Node(*host)}, "tavrin"));
    auto text = hooks.ReadFile ? hooks.ReadFile(*file) : platform::ReadWholeFile(*file, kMaxConfigRead);
    // A read error or a missing file only skips the note; planning continues.
    if (text.ok() && *text && hasAuthsEntry(**text, *host)) {
      plan.Manual.push_back(base::Sprintf(
          "config.json already has an \"auths\" entry for %s. Docker asks the helper first, so that entry is no "
          "longer used, but it still holds a credential on disk; remove it from %s if you do not need it.",
          *host, *file));
    }
    plan.Manual.push_back(base::Sprintf(
        "Docker runs %s on every request to %s; keep it on PATH. It reads the token from %s or from a personal "
        "access token stored by 'tav auth login'; it rejects a stored login session, so create a token with 'tav "
        "token create' first.",
        program, *host, req.TokenEnv));
  }
  plan.Files.push_back(std::move(change));
  return plan;
}

// Empty hooks make planSetup use the real environment, PATH and files.
base::Result<format::SetupPlan> Format::PlanSetup(const base::Context&, const format::SetupRequest& req) const {
  return planSetup(req, {});
}

// Seven lines joined by six newlines, with none at the end; the setup tests check that count.
std::string Format::SetupNote() const {
  return "Docker: only the entry of the registry host of the profile is written to\n"
         "config.json. By default it is credHelpers[<host>] = \"tavrin\", so Docker runs\n"
         "the credential helper docker-credential-tavrin on every request and the token\n"
         "never lands on disk. The helper must be on PATH; setup fails with the fix if it\n"
         "is not. Entries of other hosts, auths and credsStore are left as they are.\n"
         "--embed-token instead writes auths[<host>] (base64 of user:token, plain text)\n"
         "and removes credHelpers[<host>], because Docker asks the helper first.";
}

}  // namespace tav::docker
