// Token sources: which token goes into Authorization: Bearer now. The token
// comes from TAVRIN_TOKEN when it is set (stored credentials are then neither
// read nor written), else from the credential stored for the profile or for
// one of its fallback profiles, provided it was issued for the API origin in
// use. A login session renews itself shortly before it expires: one refresh at
// a time per source, in the background with its own 30-second limit,
// preferring a newer session that another process has stored, and
// remembering a failure for 30 seconds.
//
//   auto source = auth::NewSource(ctx, {.Host = key, .APIURL = api, .Env = env, .Store = store, ...});
//   if (base::Is(source.error(), auth::ErrNoCredentials)) ...   // send unsigned
//   auto token = (*source)->Token(ctx);
//   request.Header.Set("Authorization", "Bearer " + token->Value.Reveal());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "errs/errs.h"
#include "secrets/secret/secret.h"

namespace tav::auth {

// Where a token came from.
inline constexpr std::string_view kOriginEnvironment = "environment";
inline constexpr std::string_view kOriginStorage = "storage";

// "no credentials: not logged in": nothing is stored for the profile or its
// fallbacks. Requests then go out unsigned.
extern const base::Error& ErrNoCredentials;

// The token a request is signed with.
struct Token {
  secret::String Value;
  CredentialKind Kind;   // "pat" or "session"
  std::string Origin;    // "environment" or "storage"
  std::string Host;      // the profile key the credential was found under; empty for the environment
  base::Time ExpiresAt;  // a stored access token's expiry; zero for the environment and for sessions

  // What the HTTP client records with the request for its error hints.
  errs::CredentialFacts Facts() const;
};

// The class of a credential: a session, else by the maker's token prefixes.
errs::TokenClass ClassOf(std::string_view kind, std::string_view value);

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<auth::Token> Token(const base::Context& ctx) = 0;
};

// What a refresh answers.
struct Tokens {
  std::string Username;
  secret::String Token;
  secret::String RefreshToken;
};

// Renews a login session; both panel clients implement it.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual base::Result<Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) = 0;
};

// An environment lookup: the value, or nothing when the variable is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct SourceOptions {
  std::string Host;                        // profile key of the selected profile
  std::string APIURL;                      // panel API URL of the profile
  std::vector<std::string> FallbackHosts;  // tried in order after Host
  EnvLookup Env;                           // where TAVRIN_TOKEN is read
  std::shared_ptr<CredentialStore> Store;
  // Built only when a session needs a refresh (it builds the backend).
  std::function<base::Result<std::shared_ptr<auth::Refresher>>()> Refresher;
  RegisterFunc Register;               // the redactor's Register; may be absent
  std::shared_ptr<base::Writer> Warn;  // standard error; may be absent
  std::function<base::Time()> Now;     // the system clock when absent
};

base::Result<std::shared_ptr<TokenSource>> NewSource(const base::Context& ctx, SourceOptions opts);

// A source that always answers the same token; also what the credential
// guard hands the signer.
class FixedSource : public TokenSource {
 public:
  explicit FixedSource(auth::Token token) : token_(std::move(token)) {}
  base::Result<auth::Token> Token(const base::Context&) override { return token_; }

 private:
  auth::Token token_;
};

struct Stored {
  std::string Key;  // the profile key the credential was found under
  Credential Cred;
};

// The stored credential for host, else for the first fallback host that has
// one bound to the API URL. The profile's own credential bound to another
// origin is refused (an authentication error); nothing anywhere is
// ErrNoCredentials; a damaged record ends the search with its error.
base::Result<Stored> FindStored(const base::Context& ctx, CredentialStore& store, const std::string& host,
                                const std::vector<std::string>& fallback_hosts, const std::string& api_url,
                                const RegisterFunc& reg);

// The variable that holds a token for every command.
inline constexpr const char* kTokenEnv = "TAVRIN_TOKEN";

// TAVRIN_TOKEN with blanks trimmed; nothing when it is not set or blank.
std::optional<std::string> EnvToken(const EnvLookup& env);
bool EnvTokenActive(const EnvLookup& env);

}  // namespace tav::auth
