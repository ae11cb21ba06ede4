// The stored credential of a profile: the record every sign-in ends in, the
// compact JSON text the credential store keeps for it (also read by
// docker-credential-tavrin), the expiry a token carries, and the binding of a
// credential to the API origin it was issued for.
//
//   auto text = auth::EncodeCredential(cred);   // {"v":1,"kind":"pat","token":"..."}
//   auto back = auth::DecodeCredential(*text);  // a bare token reads as kind "pat"
//   if (!auth::BoundTo(api_url, *back)) ...     // issued for another origin
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "secrets/secret/secret.h"
#include "secrets/store.h"

namespace tav::auth {

// "pat" (an access token: personal, browser sign-in, pasted or piped) or
// "session" (a login session made from a user name and password).
using CredentialKind = std::string;
inline constexpr std::string_view kKindPAT = "pat";
inline constexpr std::string_view kKindSession = "session";

// Where credentials are read and written: Store of secrets outside tests.
using CredentialStore = secrets::CredentialStore;

// The redactor's Register.
using RegisterFunc = std::function<void(std::string_view)>;

struct Credential {
  CredentialKind Kind;
  secret::String Token;         // sent as Authorization: Bearer
  secret::String RefreshToken;  // sessions only
  std::string Username;         // as the server named it; may be empty
  std::string APIOrigin;        // "https://host[:port]"; empty: bound to no origin
  base::Time ExpiresAt;         // zero: unknown or never
};

// The errors of a stored text that cannot be used; the record is left as it is.
extern const base::Error& ErrCredentialDamaged;  // "the stored credential is damaged; ..."
extern const base::Error& ErrCredentialTooNew;   // "... was written by a newer tav; ..."
extern const base::Error& ErrCredentialNoToken;  // "the stored credential has no token; ..."

// The stored text: compact JSON, members v, kind, token, refreshToken,
// username, apiOrigin, expiresAt in this order, empty ones left out, <, >
// and & written as \u escapes.
base::Result<std::string> EncodeCredential(const Credential& cred);
// A credential from a stored text: the JSON form (member names matched
// without case, unknown members ignored), or a bare token of an older
// release, which reads as kind "pat".
base::Result<Credential> DecodeCredential(std::string_view text);

// The expiry a JWT carries in its "exp" claim (the signature is not
// checked); the zero time when it carries none. Values beyond the year 9999
// are held there.
base::Time JWTExpiry(std::string_view token);
// "scheme://host[:port]" in lower case; empty when the URL lacks either.
std::string OriginOf(std::string_view url);
// Whether the credential may be sent to the API URL: it is bound to no
// origin, or to the API URL's origin.
bool BoundTo(std::string_view api_url, const Credential& cred);

// Reads and decodes the credential stored under key and registers its
// secrets. Nothing stored: secrets::ErrNotFound, unchanged.
base::Result<Credential> LoadCredential(const base::Context& ctx, CredentialStore& store, const std::string& key,
                                        const RegisterFunc& reg);
base::Error SaveCredential(const base::Context& ctx, CredentialStore& store, const std::string& key,
                           const Credential& cred);

}  // namespace tav::auth
