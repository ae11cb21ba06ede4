#include "cmd/transfer/transfer.h"

#include "auth/registrycred.h"
#include "auth/source.h"
#include "cmd/repourl/repourl.h"

namespace tav::transfer {

base::Result<Session> Open(cmdutil::Factory& f, const std::string& repo) {
  auto profile = f.ResolvedWithOwner();
  if (!profile.ok()) {
    if (base::Is(profile.error(), config::ErrNoHost)) return repourl::NoHost();
    return profile.error();
  }
  auto url = repourl::RepositoryURL(repo, *profile);
  if (!url.ok()) return url.error();
  Session s;
  s.Repo = repo;
  s.Profile = *profile;
  s.RepoURL = *url;
  s.f_ = &f;
  return s;
}

base::Result<Credential> Session::GetCredential(const base::Context& ctx) {
  Credential cred;
  cred.Host = Profile.Hostname;
  auto source = f_->TokenSource(ctx);
  if (!source.ok()) {
    if (base::Is(source.error(), auth::ErrNoCredentials)) return cred;
    return source.error();
  }
  auto token = (*source)->Token(ctx);
  if (!token.ok()) return token.error();
  Register(token->Value.Reveal());
  if (base::Is(auth::CheckRegistryToken(*token), auth::ErrSessionAtRegistry)) {
    cred.Is = Credential::State::kSession;
    return cred;
  }
  cred.Is = Credential::State::kToken;
  cred.Token.User = std::string(auth::kRegistryUser);
  cred.Token.Secret = token->Value;
  return cred;
}

void Session::Register(const std::string& secret) const { f_->IOStreams()->Redactor->Register(secret); }

base::Result<std::string> Session::OtherOwner(const base::Context& ctx, const base::Error& err) {
  auto retry = f_->OwnerAfterNotFound(ctx, Repo, err, Profile);
  if (retry.Owner.empty()) return retry.Err ? retry.Err : err;
  auto again = repourl::RepositoryURL(Repo, retry.Profile);
  if (!again.ok()) return again.error();
  Profile = retry.Profile;
  RepoURL = *again;
  return RepoURL;
}

}  // namespace tav::transfer
