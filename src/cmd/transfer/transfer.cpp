#include "cmd/transfer/transfer.h"

#include "auth/registrycred.h"
#include "cmd/repourl/repourl.h"
#include "cmdutil/registrytoken.h"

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
  auto token = cmdutil::RegistryToken(*f_, ctx, Profile);
  if (!token.ok()) {
    if (base::Is(token.error(), auth::ErrNoCredentials)) return cred;
    if (base::Is(token.error(), auth::ErrSessionAtRegistry)) {
      cred.Is = Credential::State::kSession;
      return cred;
    }
    return token.error();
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
