// The login session: the one place where the credential of a profile is
// created, checked, stored and removed. While TAVRIN_TOKEN is set, stored
// credentials are neither written nor removed.
//
//   auth::Session s{.Resolved = profile, .Backend = backend, .Store = store, .Config = cfg, .Env = env};
//   auto id = s.Login(ctx, flow);         // obtain, check with Whoami, store, record the profile
//   auto st = s.Status(ctx);              // where the credential comes from; asks no server
//   auto out = s.Logout(ctx);             // ends a server session, removes the credential
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/backend.h"
#include "auth/credential.h"
#include "auth/flows.h"
#include "auth/source.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace tav::auth {

// "not logged in"; Logout wraps it as "not logged in to <key>".
extern const base::Error& ErrNotLoggedIn;

struct CredentialStatus {
  std::string Host;     // the profile key of the session
  std::string Profile;  // the key the stored credential was found under; empty for the environment
  std::string Origin;   // "environment" or "storage"
  CredentialKind Kind;  // "pat" or "session"
  errs::TokenClass Class = errs::TokenClass::kOther;
  std::string Username;
  base::Time ExpiresAt;
  std::string Storage;   // "file" or "keyring"; empty for the environment
  std::string FilePath;  // the plain file when Storage is "file"
};

// What Logout did: whether a server session was ended, why ending it (or
// reading the stored record) failed, and the error of the logout itself.
struct LogoutResult {
  bool Ended = false;
  base::Error EndErr;
  base::Error Err;
};

// A credential that verified and whose storing or profile update went wrong
// keeps the identity beside the error.
struct LoginResult {
  api::Identity Identity;
  base::Error Err;
};

struct Session {
  config::Resolved Resolved;
  std::shared_ptr<api::Backend> Backend;
  std::shared_ptr<CredentialStore> Store;
  config::Store Config;
  std::vector<std::string> FallbackHosts;
  EnvLookup Env;
  RegisterFunc Register;  // may be absent

  LoginResult Login(const base::Context& ctx, Flow& flow) const;
  LoginResult Complete(const base::Context& ctx, Credential cred) const;
  LogoutResult Logout(const base::Context& ctx) const;
  // The status; on failure the record holds only Host.
  std::pair<CredentialStatus, base::Error> Status(const base::Context& ctx) const;

  // Internals, used by the operations above.
  base::Error refuseWhileEnvToken(const std::string& action) const;
  void revokeUnused(const base::Context& ctx, const Credential& cred) const;
  base::Error recordProfile(const std::string& username) const;
  void clearUser() const;
  std::pair<std::string, std::string> storageOf(const std::string& key) const;
};

}  // namespace tav::auth
