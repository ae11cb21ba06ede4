// The advice printed after a failure ("Hint: ") and the setters commands
// use to attach a more precise one.
#include <map>

#include "errs/errs.h"

namespace tav::errs {

namespace {

// Used for a 401 with code accessNotAllowed, both by APIHint and by WithUnknownRouteHint.
constexpr const char* kNotAccepted =
    "The server did not accept this credential for this request: the token may be wrong, revoked or expired, or the "
    "route may accept only a login session and not a token. `tav auth status` shows which credential is in use; "
    "replace a bad one (TAVRIN_TOKEN or `tav auth login`).";
constexpr const char* kNoCredential =
    "No credential was sent with this request. Sign in with `tav auth login` or set TAVRIN_TOKEN; `tav auth status` "
    "shows which credential is in use.";
// The general authentication advice: used for the loginRequired and unauthorizedRequest codes, and
// for any AuthError that has no more precise hint.
constexpr const char* kCredentials =
    "Your credentials are missing, wrong or expired. Run `tav auth login` to sign in again; `tav auth status` shows "
    "which credential is in use.";
constexpr const char* kBusy = "The resource is being changed by someone else. Try again in a moment.";
constexpr const char* kUnsupported =
    "The server does not support this request. The CLI and the server may be on incompatible versions.";
constexpr const char* kFields = "Check the listed fields and your command line.";

// Attached by ProtocolDenied when a credential was sent and the 401 carries no code or
// unAuthorized.
constexpr const char* kProtocolDenied =
    "The server did not allow this request with the credential that was sent. Most often the credential is valid but "
    "may not do this: a read-only deploy token cannot upload, and a user needs write access to the repository. Use a "
    "token that can write (`tav token create --repo <repo>`, without --read-only), or ask the repository owner for "
    "access. If the token was revoked, rotated or has expired, create a new one; `tav auth status` shows which "
    "credential is in use.";

// WithCredentialHint picks one of these three browser-token texts depending on whether the token
// came from the environment and whether it has expired.
constexpr const char* kBrowserTokenFromEnv =
    "TAVRIN_TOKEN holds a browser sign-in token, and the server refused it: it lasts 24 hours and a newer `tav auth "
    "login` replaces it. Unset TAVRIN_TOKEN and run `tav auth login`, or set it to a personal access token.";
constexpr const char* kBrowserTokenRefused =
    "Your browser sign-in was refused. It lasts 24 hours and a newer `tav auth login` on another machine replaces it, "
    "so it has probably expired or been replaced. Run `tav auth login` to sign in again.";
constexpr const char* kBrowserTokenExpired =
    "Your browser sign-in has expired (it lasts 24 hours and is not renewed). Run `tav auth login` to sign in again.";

// A printf format: the first %s is the action and the second is the alternative that the caller
// passes to WithSessionOnlyHint.
constexpr const char* kSessionOnly =
    "%s needs a login session, and the server does not accept an access token for it. Signing in again with `tav "
    "auth login` stores another token, so it will not help; do this in the Tavrin web panel instead. %s If you are "
    "signed in with a session that has expired, or the token is revoked or expired, `tav auth status` shows which "
    "credential is in use.";

// The advice for a problem code, matched exactly.
std::string CatalogueHint(const std::string& code) {
  // The map is allocated once and never freed, so it stays valid even during static destruction.
  static const auto& catalogue = *new std::map<std::string, std::string>{
      {"resourceBusy", kBusy},
      {"concurrentModification", kBusy},
      {"loginRequired", kCredentials},
      {"unauthorizedRequest", kCredentials},
      {"notAcceptable", kUnsupported},
      {"methodNotSupported", kUnsupported},
      {"unsupportedMediaType", kUnsupported},
      {"payloadTooLarge", "The request is larger than the server accepts."},
      {"tooManyRequests", "Too many requests. Wait a moment and try again."},
      {"validationError", kFields},
      {"missingRequestHeader", kFields},
      {"accessTokenNameInUse",
       "Choose another name, or end the old token first: `tav token list` shows your tokens and `tav token revoke "
       "<id>` revokes one."},
      {"scanExecutorSaturated", "The server is busy scanning. Try again later."},
  };
  // This code is checked before the map because its text embeds the pricing link from
  // ServiceSettings, which is read on each call.
  if (code == "planUpgradeRequired") {
    return "This needs a paid Tavrin Cloud plan: retention and cleanup policies are not available on the Free plan of "
           "the repository's owner. See " +
           ServiceSettings().pricing_url + ".";
  }
  auto it = catalogue.find(code);
  return it == catalogue.end() ? std::string() : it->second;
}

// The order is: a hint already attached to the error, then the two 401 special cases, then the
// catalogue. An empty result lets HintFor fall back to advice based on the error's kind.
std::string APIHint(const APIError& api) {
  if (!api.Hint().empty()) return api.Hint();
  if (api.Status == 401) {
    if (api.Code == "accessNotAllowed") return kNotAccepted;
    if (api.Code == "missingRequestHeader") return kNoCredential;
  }
  return CatalogueHint(api.Code);
}

}  // namespace

// Looks through wrappers. A 401 whose code has no advice gets an empty string from APIHint and
// then matches the AuthError check, because Decode marks every 401 as an auth error.
std::string HintFor(const Error& err) {
  if (auto api = AsAPIError(err)) {
    std::string hint = APIHint(*api);
    if (!hint.empty()) return hint;
  }
  if (base::IsKind<AuthError>(err)) return kCredentials;
  // Reached only when no API hint was found; the text names the required minimum version and the
  // downloads link.
  if (auto old = base::As<ServerTooOldError>(err)) {
    return "Upgrade the Tavrin OS server to " + old->Minimum + " or newer (" + ServiceSettings().server_downloads_url +
           "). The next command checks the version again, so nothing needs to be reset after the upgrade.";
  }
  return {};
}

// Rewrites a 401 as a permission problem only when a credential was sent and the code is empty or
// unAuthorized. Returning Error(api) drops the wrapping chain along with the AuthError kind, so
// the result exits with 1 and gets the permission hint instead of the credential advice.
Error ProtocolDenied(Error err, bool credential_sent) {
  if (!credential_sent || !base::IsKind<AuthError>(err)) return err;
  auto api = AsAPIError(err);
  if (!api || api->Status != 401) return err;
  if (!api->Code.empty() && api->Code != "unAuthorized") return err;
  // SetHint changes the APIError shared with the input, so the input err carries the hint as well.
  api->SetHint(kProtocolDenied);
  return Error(api);
}

// Acts only on a 401 with one of three codes, from a browser token, with no hint attached yet. It
// changes the APIError in place and returns err itself.
Error WithCredentialHint(Error err, const base::Time& now) {
  auto api = AsAPIError(err);
  if (!api || !api->Hint().empty()) return err;
  if (api->Credential.Class != TokenClass::kBrowserToken || api->Status != 401) return err;
  if (api->Code != "unAuthorized" && api->Code != "accessNotAllowed" && api->Code != "loginRequired") return err;
  const auto& expires = api->Credential.ExpiresAt;
  if (api->Credential.FromEnv) {
    api->SetHint(kBrowserTokenFromEnv);
  } else if (expires.IsZero() || now.Before(expires)) {
    api->SetHint(kBrowserTokenRefused);
  } else {
    api->SetHint(kBrowserTokenExpired);
  }
  return err;
}

// Unlike the other setters, this one overwrites any attached hint, but only for a 401 with code
// accessNotAllowed.
Error WithSessionOnlyHint(Error err, const std::string& what, const std::string& instead) {
  auto api = AsAPIError(err);
  if (api && api->Status == 401 && api->Code == "accessNotAllowed") {
    api->SetHint(base::Sprintf(kSessionOnly, what, instead));
  }
  return err;
}

Error WithUnknownRouteHint(Error err, const base::Time& now) {
  auto api = AsAPIError(err);
  if (!api || !api->Hint().empty() || api->Status != 401 || api->Code != "accessNotAllowed") return err;
  const auto& cred = api->Credential;
  // An expired browser token is left without a hint so that WithCredentialHint can add the expiry
  // advice afterwards; an expiry equal to now counts as expired.
  if (cred.Class == TokenClass::kBrowserToken && !cred.ExpiresAt.IsZero() && !cred.ExpiresAt.After(now)) return err;
  api->SetHint(kNotAccepted);
  return err;
}

}  // namespace tav::errs
