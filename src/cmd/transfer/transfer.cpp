/*
 * Gives `tav push` and `tav download` their shared setup: Session::Open resolves the profile and
 * builds the repository URL once, and PushTarget or DownloadTarget then wrap that URL, the
 * unsigned HTTP client and the registry token for a format. Every secret put into a target is
 * registered with the output redactor. Token lookup failures become authentication or usage errors
 * with a hint. After a failure, moveToOtherOwner swaps the session's profile and URL, so that the
 * header's retry template can repoint the target and run the call again.
 */
#include "cmd/transfer/transfer.h"

#include <functional>
#include <memory>
#include <utility>

#include "auth/registrycred.h"
#include "auth/source.h"
#include "base/format.h"
#include "base/url.h"
#include "cmdutil/args.h"
#include "cmdutil/profilehost.h"
#include "cmdutil/registrytoken.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/pushkit/partial.h"
#include "format/repourl.h"
#include "httpx/client.h"

namespace tav::transfer {

namespace {

using auth::kTokenEnv;

// Given to the Fetcher for an anonymous download; DownloadTarget swaps in the next hint when the
// stored credential is a login session.
constexpr const char* kDownloadHint =
    "Run 'tav auth login', or set TAVRIN_TOKEN to a deploy token or a personal access token of the repository";
constexpr const char* kDownloadSessionHint =
    "The stored credential is a login session, which a repository does not accept: create a deploy token or a "
    "personal access token ('tav token create') and set TAVRIN_TOKEN";

// The closure keeps its own copy of the Redactor handle rather than the Factory, so a format can
// register secrets it derives later.
std::function<void(const std::string&)> registrar(cmdutil::Factory& f) {
  auto redactor = f.IOStreams()->Redactor;
  return [redactor](const std::string& secret) { redactor->Register(secret); };
}

}  // namespace

base::Error CheckRepoFlag(const std::string& repo, const std::string& what) {
  if (repo.empty()) return errs::Usagef("--repo is required: name the repository to %s", what);
  return cmdutil::RepoNameOnly(repo);
}

base::Result<std::string> RepositoryURL(const std::string& repo, const config::Resolved& profile) {
  // An owner that is set but empty (--owner=) passes this check, and value_or("") then builds the
  // URL without an owner segment.
  if (profile.Product == "cloud" && !profile.Owner.has_value()) {
    return errs::Usagef(
        "the owner of this Tavrin Cloud profile is not known; pass --owner <name> (or --owner= for a custom domain)");
  }
  auto url = format::RepositoryURL(profile.RegistryURL, profile.Owner.value_or(""), repo);
  if (!url.ok()) return url.error();
  // The URL is built first, so its segment errors win; the registry URL is parsed again only to
  // refuse one without a host.
  auto u = base::url::Parse(profile.RegistryURL);
  if (!u.ok() || u->host.empty()) {
    return base::Errorf("the registry URL %q of the profile is not a valid URL; fix it with --registry-url",
                        profile.RegistryURL);
  }
  return url;
}

Session::Session(std::shared_ptr<cmdutil::Factory> f, std::string repo, config::Resolved profile, std::string repo_url)
    : f_(std::move(f)), repo_(std::move(repo)), profile_(std::move(profile)), repo_url_(std::move(repo_url)) {}

base::Result<Session> Session::Open(std::shared_ptr<cmdutil::Factory> f, const std::string& repo) {
  auto profile = f->ResolvedWithOwner();
  // A profile that cannot be resolved is reported as a usage error by NoHostAsUsage.
  if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error());
  auto url = RepositoryURL(repo, *profile);
  if (!url.ok()) return url.error();
  return Session(std::move(f), repo, std::move(*profile), std::move(*url));
}

base::Result<format::PushTarget> Session::PushTarget(const base::Context& ctx) const {
  const std::string& host = profile_.Hostname;
  auto token = cmdutil::RegistryToken(*f_, ctx, profile_);
  if (!token.ok()) {
    if (base::Is(token.error(), auth::ErrNoCredentials)) {
      return errs::Authf(
          "not logged in to %s: there is no token to upload with; run 'tav auth login' or set %s to a deploy token or "
          "a personal access token",
          host, kTokenEnv);
    }
    if (base::Is(token.error(), auth::ErrSessionAtRegistry)) {
      return errs::Usagef(
          "the stored credential for %s is a login session, and a session cannot upload: the protocol accepts deploy "
          "tokens and personal access tokens. Create a token with 'tav token create' and set %s",
          host, kTokenEnv);
    }
    return token.error();
  }
  // The token is looked up before the client, so a credential problem is reported ahead of any
  // client error.
  auto client = f_->UnsignedHTTPClient();
  if (!client.ok()) return client.error();
  format::PushTarget target;
  target.HTTP = *client;
  target.RepoURL = repo_url_;
  // Uploads send it as Basic; a format that wants another scheme builds its
  // own Authorization value from it.
  target.Credential = {std::string(auth::kRegistryUser), token->Value, "basic"};
  target.Register = registrar(*f_);
  // Both the raw token and the Basic forms that Secrets() yields are registered before the target
  // leaves, so the redactor knows them before any request is sent.
  for (const auto& s : target.Credential.Secrets()) target.Register(s);
  return target;
}

base::Result<format::DownloadTarget> Session::DownloadTarget(const base::Context& ctx, bool credential) const {
  auto client = f_->UnsignedHTTPClient();
  if (!client.ok()) return client.error();
  auto reg = registrar(*f_);
  auto fetcher = std::make_shared<download::Fetcher>();
  fetcher->HTTP = *client;
  fetcher->RepoURL = repo_url_;
  fetcher->NoCredentialHint = kDownloadHint;
  // Without credential, Credential keeps its default and no token lookup happens at all.
  if (credential) {
    auto token = cmdutil::RegistryToken(*f_, ctx, profile_);
    if (token.ok()) {
      // The empty scheme, unlike the push's "basic", leaves the Fetcher to pick the scheme from
      // the host's challenge.
      fetcher->Credential = {std::string(auth::kRegistryUser), token->Value, ""};
      for (const auto& s : fetcher->Credential.Secrets()) reg(s);
    } else if (base::Is(token.error(), auth::ErrSessionAtRegistry)) {
      // Anonymous: a public repository still reads, and a 401 says why.
      fetcher->NoCredentialHint = kDownloadSessionHint;
    } else if (!base::Is(token.error(), auth::ErrNoCredentials)) {
      // Nobody signed in falls through to an anonymous download with kDownloadHint; any other
      // lookup failure aborts.
      return token.error();
    }
  }
  format::DownloadTarget target;
  target.Fetcher = std::move(fetcher);
  target.Register = std::move(reg);
  return target;
}

base::Error Session::moveToOtherOwner(const base::Context& ctx, const base::Error& err) {
  if (base::As<pushkit::PartialError>(err)) return err;
  auto retry = f_->OwnerAfterNotFound(ctx, repo_, err, profile_);
  // An empty owner means no move: the lookup's own error is returned if it has one, otherwise the
  // original error.
  if (retry.Owner.empty()) return retry.Err ? retry.Err : err;
  auto url = RepositoryURL(repo_, retry.Profile);
  // The new URL is checked before profile_ changes, so a failure leaves the session under the old
  // owner.
  if (!url.ok()) return url.error();
  profile_ = std::move(retry.Profile);
  repo_url_ = std::move(*url);
  return {};
}

}  // namespace tav::transfer
