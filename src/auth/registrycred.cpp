#include "auth/registrycred.h"

#include <utility>

#include "base/strings.h"

namespace tav::auth {

const base::Error& ErrSessionAtRegistry = base::Sentinel(
    "the stored credential is a login session, which a registry does not accept as a Docker password. Create a "
    "personal access token ('tav token create'), then run 'tav auth login' with it or set TAVRIN_TOKEN");
const base::Error& ErrUnusableToken =
    base::Sentinel("the credential is empty or has control characters; run 'tav auth login' again");

base::Result<Token> RegistryToken(const base::Context& ctx, RegistryTokenOptions opts) {
  SourceOptions so;
  so.Host = std::move(opts.Host);
  so.APIURL = std::move(opts.APIURL);
  so.FallbackHosts = std::move(opts.FallbackHosts);
  so.Env = std::move(opts.Env);
  so.Store = std::move(opts.Store);
  // A session is of no use at a registry, so none is ever renewed for it:
  // a session that would need it is refused as it is.
  so.Refresher = []() -> base::Result<std::shared_ptr<Refresher>> { return ErrSessionAtRegistry; };
  so.Register = opts.Register;
  so.Warn = std::move(opts.Warn);
  so.Now = std::move(opts.Now);
  auto source = NewSource(ctx, std::move(so));
  if (!source.ok()) return source.error();
  auto token = (*source)->Token(ctx);
  if (!token.ok()) {
    // An expired session reaches the refusal through the refresh it asked
    // for ("refreshing the session of ...: ..."): it is still just a session.
    if (base::Is(token.error(), ErrSessionAtRegistry)) return ErrSessionAtRegistry;
    return token.error();
  }
  if (opts.Register) opts.Register(token->Value.Reveal());
  if (token->Kind == kKindSession) return ErrSessionAtRegistry;
  const std::string& value = token->Value.Reveal();
  if (value.empty() || base::HasControl(value)) return ErrUnusableToken;
  return token;
}

}  // namespace tav::auth
