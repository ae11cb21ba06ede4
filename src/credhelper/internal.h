// What the protocol and the profile lookup of the helper share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "config/config.h"
#include "credhelper/credhelper.h"
#include "iostreams/iostreams.h"
#include "secrets/secret/secret.h"

namespace tav::secrets {
class CredentialStore;
}

namespace tav::credhelper {

// One profile that may answer.
struct Candidate {
  config::Resolved Res;
  config::Lookup Env;                 // the full environment for the selected profile, else the hidden one
  std::vector<std::string> Fallback;  // at most one profile key whose credential may serve too
};

// The state of one action.
struct Action {
  const Helper& H;
  base::Context Ctx;
  config::Lookup Env;
  std::function<base::Result<std::string>()> Home;
  std::shared_ptr<iostreams::Redactor> Redactor = std::make_shared<iostreams::Redactor>();
  std::shared_ptr<base::Writer> ErrOut;  // standard error through Redactor
  std::string Dir;                       // the configuration directory, once the candidates are built
  // The credential store of the whole action, made at the first lookup:
  // credentials.json is read once, a keyring that failed is not asked again
  // and its warning is printed once, however many profiles there are.
  std::shared_ptr<secrets::CredentialStore> Store;

  Action(const Helper& h, base::Context ctx);

  // The selected profile first, then every other profile of hosts.yml by
  // profile key.
  base::Result<std::vector<Candidate>> Candidates();
  // The token the candidate offers a registry (auth::RegistryToken);
  // auth::ErrNoCredentials when nothing is stored for it.
  base::Result<secret::String> Token(const Candidate& c);
};

// The environment with the variables that select or describe a profile
// (TAVRIN_HOST, _TYPE, _API_URL, _REGISTRY_URL, _WEB_URL, _OWNER, _TOKEN)
// hidden.
config::Lookup WithoutProfileEnv(config::Lookup env);

// current_host when its profile may lend its credential to resolved: it
// differs from resolved's key and has an api_url of the same origin.
std::vector<std::string> FallbackHosts(const config::Config& cfg, const config::Hosts& hosts,
                                       const config::Resolved& resolved);

// The host of a registry URL as written, with its port when it has one.
std::string RegistryHost(const std::string& registry_url);

}  // namespace tav::credhelper
