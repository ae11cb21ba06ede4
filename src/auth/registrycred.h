// The one decision of which token a profile may offer a repository host.
// Repositories (the package protocols, the OCI registry, Docker through
// docker-credential-tavrin) take a deploy token or a personal access token
// as a password; a login session is refused at the registry, so it is never
// offered there and never refreshed for it. tav's setup, push and download
// and the credential helper all ask here, each wording the refusals its own
// way. Nothing here needs the command Factory: the credential helper links
// it on its own.
//
//   auto token = auth::RegistryToken(ctx, {.Host = key, .APIURL = api, .Env = env, .Store = store});
//   if (base::Is(token.error(), auth::ErrNoCredentials)) ...      // not signed in
//   if (base::Is(token.error(), auth::ErrSessionAtRegistry)) ...  // a login session
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.h"
#include "auth/source.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::auth {

// The Basic user name of push and download; the token is the password.
inline constexpr std::string_view kRegistryUser = "tavrin";
// The user name docker-credential-tavrin answers with.
inline constexpr std::string_view kHelperUser = "__token__";

// "the stored credential is a login session, which a registry does not
// accept as a Docker password. ..." (the credential helper's words).
extern const base::Error& ErrSessionAtRegistry;
// "the credential is empty or has control characters; run 'tav auth login'
// again"
extern const base::Error& ErrUnusableToken;

struct RegistryTokenOptions {
  std::string Host;                        // the profile key
  std::string APIURL;                      // the profile's panel API URL
  std::vector<std::string> FallbackHosts;  // profile keys whose credential may serve too
  EnvLookup Env;                           // TAVRIN_TOKEN is read here only
  std::shared_ptr<CredentialStore> Store;
  RegisterFunc Register;               // the redactor's Register; may be absent
  std::shared_ptr<base::Writer> Warn;  // warnings; may be absent
  std::function<base::Time()> Now;     // the system clock when absent
};

// The token the profile offers a repository host: TAVRIN_TOKEN when Env
// shows it, else the stored credential of Host or of a fallback host that
// was issued for the API origin (auth::NewSource's rules), registered with
// Register. Nothing stored is ErrNoCredentials; a login session is
// ErrSessionAtRegistry, also one about to expire (no server is asked to
// renew it); an empty token or one with a C0 or C1 control character or DEL
// is ErrUnusableToken. Other failures (a credential issued for another API
// origin, a damaged record) come back as they are.
base::Result<Token> RegistryToken(const base::Context& ctx, RegistryTokenOptions opts);

}  // namespace tav::auth
