/*
 * Carries out Session's login, logout and status. Login takes a credential from a Flow and passes
 * it to Complete. Complete registers its secrets, stamps the API origin, checks it with Whoami,
 * stores it under the profile key, then records the profile and makes it current. Logout ends the
 * server session when the stored record is a session with a refresh token, deletes the record and
 * clears the profile's user. Status reports where the credential comes from without asking a
 * server. While TAVRIN_TOKEN is active, Login, Complete and Logout refuse before the store or the
 * flow is touched.
 */
#include "auth/session.h"

#include "auth/authorizer.h"
#include "base/format.h"
#include "errs/errs.h"
#include "secrets/store.h"

namespace tav::auth {

// A sentinel, so callers can match it with base::Is after Logout wraps it with the key.
const base::Error& ErrNotLoggedIn = base::Sentinel("not logged in");

namespace {

// Every kind other than a session is called an access token in messages.
std::string kindNoun(const std::string& kind) { return kind == kKindSession ? "login" : "access token"; }

}  // namespace

// Returns an empty error when TAVRIN_TOKEN is not active. Otherwise it returns a usage error,
// which the tests show exits with code 2.
base::Error Session::refuseWhileEnvToken(const std::string& action) const {
  if (!EnvTokenActive(Env)) return {};
  return errs::Usagef(
      "cannot %s: %s is set, so tav signs every request with that token and does not read or write stored "
      "credentials; unset %s to %s",
      action, kTokenEnv, kTokenEnv, action);
}

// Acts only for a session that has a refresh token, and only when there is a backend. The outcome
// of the server logout is discarded, because the caller is already returning the error that made
// the credential unused.
void Session::revokeUnused(const base::Context& ctx, const Credential& cred) const {
  if (cred.Kind != kKindSession || cred.RefreshToken.Reveal().empty() || !Backend) return;
  (void)Backend->Logout(ctx, cred.RefreshToken);
}

LoginResult Session::Login(const base::Context& ctx, Flow& flow) const {
  // The refusal comes before flow.Obtain, so no prompt or server call happens while the
  // environment token is set.
  if (base::Error err = refuseWhileEnvToken("log in")) return {{}, err};
  auto cred = flow.Obtain(ctx);
  if (!cred.ok()) return {{}, cred.error()};
  return Complete(ctx, std::move(*cred));
}

LoginResult Session::Complete(const base::Context& ctx, Credential cred) const {
  // Checked again here because Complete is also called directly, without Login.
  if (base::Error err = refuseWhileEnvToken("log in")) return {{}, err};
  if (cred.Token.Reveal().empty()) return {{}, errs::Usagef("no token was given")};
  // Both secrets are registered before Whoami is called, so they can be redacted from anything
  // printed after this point.
  if (Register) {
    Register(cred.Token.Reveal());
    if (!cred.RefreshToken.Reveal().empty()) Register(cred.RefreshToken.Reveal());
  }
  // Stored so that FindStored can later tell whether this record serves a fallback host for a
  // given API URL.
  cred.APIOrigin = OriginOf(Resolved.APIURL);
  // WithToken makes Whoami sign with the new credential, not with whatever is already stored for
  // the profile.
  auto identity = Backend->Whoami(WithToken(ctx, cred.Token), cred.Kind);
  if (!identity.ok()) {
    // A session the flow just opened would otherwise stay live on the server without being stored
    // anywhere.
    revokeUnused(ctx, cred);
    // Only a refusal says something about the credential; a check that got
    // no answer (no connection, a TLS handshake that met plain HTTP, an
    // answer that does not read) says nothing.
    const base::Error& err = identity.error();
    // Only an API error or an auth error counts as a refusal. The tests show a refusal exits with
    // 4 and an unchecked credential exits with 1.
    if (!errs::AsAPIError(err) && !base::IsKind<errs::AuthError>(err)) {
      return {{}, base::Errorf("the %s could not be checked: %w", kindNoun(cred.Kind), err)};
    }
    return {{}, base::Errorf("the server did not accept the %s: %w", kindNoun(cred.Kind), err)};
  }
  cred.Username = identity->Username;
  // The server's expiry only fills a gap. An expiry already set by the flow is kept.
  if (cred.ExpiresAt.IsZero() && identity->ExpiresAt) cred.ExpiresAt = *identity->ExpiresAt;
  // When storing fails, the new session is ended and no profile is recorded.
  if (base::Error err = SaveCredential(ctx, *Store, Resolved.Hostname, cred)) {
    revokeUnused(ctx, cred);
    return {{}, base::Errorf("storing the credential: %w", err)};
  }
  if (base::Error err = recordProfile(identity->Username)) {
    // The identity is returned alongside the error, because the credential is already stored and
    // usable.
    return {*identity, base::Errorf("the credential is stored, but the profile could not be updated: %w", err)};
  }
  return {*identity, {}};
}

// Runs two separate updates, hosts first and then config. Each callback returns false when it
// changed nothing and true when it changed the value.
base::Error Session::recordProfile(const std::string& username) const {
  const std::string& key = Resolved.Hostname;
  base::Error err = Config.UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
    auto it = hosts.find(key);
    if (it == hosts.end()) {
      config::Profile p;
      p.Host = key;
      p.Product = Resolved.Product;
      p.APIURL = Resolved.APIURL;
      p.RegistryURL = Resolved.RegistryURL;
      p.WebURL = Resolved.WebURL;
      // The owner is copied only when it was not derived from the login.
      if (!Resolved.OwnerFromLogin) p.Owner = Resolved.Owner;
      it = hosts.emplace(key, std::move(p)).first;
    } else if (it->second.User == username) {
      return false;
    }
    it->second.User = username;
    return true;
  });
  if (err) return err;
  return Config.UpdateConfig([&](config::Config& cfg) -> base::Result<bool> {
    if (cfg.CurrentHost == key) return false;
    cfg.CurrentHost = key;
    return true;
  });
}

// Its error is ignored: the stored credential is already gone by the time this runs.
void Session::clearUser() const {
  (void)Config.UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
    auto it = hosts.find(Resolved.Hostname);
    if (it == hosts.end() || it->second.User.empty()) return false;
    it->second.User.clear();
    return true;
  });
}

LogoutResult Session::Logout(const base::Context& ctx) const {
  LogoutResult out;
  if (base::Error err = refuseWhileEnvToken("log out")) {
    out.Err = err;
    return out;
  }
  const std::string& key = Resolved.Hostname;
  // Register is passed so the secrets read from the record are registered for redaction too.
  auto cred = LoadCredential(ctx, *Store, key, Register);
  if (!cred.ok()) {
    // Only a missing record stops the logout. A damaged record is reported in EndErr and is still
    // deleted below.
    if (base::Is(cred.error(), secrets::ErrNotFound)) {
      out.Err = base::Errorf("%w to %s", ErrNotLoggedIn, key);
      return out;
    }
    out.EndErr = cred.error();
  } else if (cred->Kind == kKindSession && !cred->RefreshToken.Reveal().empty()) {
    // A failed server logout goes to EndErr, but the local record is still removed.
    if (base::Error err = Backend->Logout(ctx, cred->RefreshToken)) {
      out.EndErr = err;
    } else {
      out.Ended = true;
    }
  }
  // A record that vanished in the meantime is not an error.
  if (base::Error err = Store->Delete(ctx, key); err && !base::Is(err, secrets::ErrNotFound)) {
    out.Err = base::Errorf("removing the stored credential of %s: %w", key, err);
    return out;
  }
  clearUser();
  return out;
}

// Any store that is not a secrets::Store, or a key that store does not keep in its file, reports
// "keyring" with no path.
std::pair<std::string, std::string> Session::storageOf(const std::string& key) const {
  if (auto store = std::dynamic_pointer_cast<secrets::Store>(Store)) {
    if (store->InFile(key)) return {"file", store->FilePath()};
  }
  return {"keyring", ""};
}

std::pair<CredentialStatus, base::Error> Session::Status(const base::Context& ctx) const {
  CredentialStatus st;
  st.Host = Resolved.Hostname;
  // The environment wins, leaving Profile, Username, Storage and FilePath empty.
  if (auto env = EnvToken(Env)) {
    st.Origin = std::string(kOriginEnvironment);
    st.Kind = std::string(kKindPAT);
    st.Class = ClassOf(kKindPAT, *env);
    return {st, {}};
  }
  // Looks under Host and then under the fallback hosts, following the API-origin rule for the
  // fallbacks.
  auto found = FindStored(ctx, *Store, Resolved.Hostname, FallbackHosts, Resolved.APIURL, Register);
  // On failure, the record carries only Host.
  if (!found.ok()) return {st, found.error()};
  st.Profile = found->Key;
  st.Origin = std::string(kOriginStorage);
  st.Kind = found->Cred.Kind;
  st.Class = ClassOf(found->Cred.Kind, found->Cred.Token.Reveal());
  st.Username = found->Cred.Username;
  st.ExpiresAt = found->Cred.ExpiresAt;
  auto [storage, path] = storageOf(found->Key);
  st.Storage = storage;
  st.FilePath = path;
  return {st, {}};
}

}  // namespace tav::auth
