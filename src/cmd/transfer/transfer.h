// What `tav push` and `tav download` share around a format's own work: the
// --repo check, the profile and the repository URL (built and normalised
// here once: the formats append their routes to it as it is), the targets
// handed to the format with the credential a repository host may get, and
// the one retry under another owner that a 404 on Tavrin Cloud earns.
//
//   if (base::Error err = transfer::CheckRepoFlag(repo, "upload to")) return err;
//   auto s = transfer::Session::Open(f, repo);
//   auto target = s->PushTarget(ctx);
//   format::PushRequest req{repo, file, {}, *target, options};
//   auto res = s->WithOwnerRetry(ctx, req.Target, [&] { return pusher->Push(ctx, req); });
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "config/config.h"
#include "format/transfer.h"

namespace tav::transfer {

// Usage errors for a missing --repo and one that holds an owner. what is
// "upload to" or "download from".
base::Error CheckRepoFlag(const std::string& repo, const std::string& what);

// The repository's address on the repository host, format::RepositoryURL of
// the profile's registry URL, its owner (where it has a non-empty one) and
// the repository: no trailing "/", each name an escaped path segment (the
// profile's URL check has refused a query or a fragment). Refused: a Tavrin
// Cloud profile whose owner is not known and a segment api::JoinPath refuses
// (usage errors), a registry URL without a host (a plain error).
base::Result<std::string> RepositoryURL(const std::string& repo, const config::Resolved& profile);

class Session {
 public:
  // Resolves the profile with its owner and the repository URL of a --repo
  // that CheckRepoFlag accepted. No host selected is a usage error.
  static base::Result<Session> Open(std::shared_ptr<cmdutil::Factory> f, const std::string& repo);

  const config::Resolved& Profile() const { return profile_; }
  const std::string& RepoURL() const { return repo_url_; }

  // The target of an upload: the unsigned HTTP client, the repository URL
  // and the token as the password of Basic authentication for the user
  // "tavrin", the token, the Basic credential and its header registered with
  // the redactor. Nobody signed in is an authentication error and a login
  // session a usage error, in the push command's words.
  base::Result<format::PushTarget> PushTarget(const base::Context& ctx) const;

  // The target of a download: a Fetcher over the unsigned HTTP client and
  // the repository URL. With credential, the profile's token answers the
  // host's challenge; nobody signed in, or a login session, leaves the
  // download anonymous with a hint that explains a 401. Without credential
  // nothing is looked up: a secret option of the format carries its own.
  base::Result<format::DownloadTarget> DownloadTarget(const base::Context& ctx, bool credential) const;

  // Runs call, which sends to target (a PushTarget or a DownloadTarget).
  // When it fails, a Tavrin Cloud 404 may mean that another owner holds the
  // repository: when the panel names one, the session and target move there
  // and call runs once more. Otherwise the error is call's, or the owner
  // lookup's own. A multi-file upload that stored files before it failed
  // (pushkit::PartialError) proved its owner and is not retried.
  template <class Target, class Call>
  auto WithOwnerRetry(const base::Context& ctx, Target& target, const Call& call) -> decltype(call()) {
    auto res = call();
    if (res.ok()) return res;
    if (base::Error err = moveToOtherOwner(ctx, res.error())) return err;
    pointAt(target);
    return call();
  }

 private:
  Session(std::shared_ptr<cmdutil::Factory> f, std::string repo, config::Resolved profile, std::string repo_url);
  // After err: moves the session to the owner the panel names for a Tavrin
  // Cloud 404, or gives the error to report (err itself for a partial
  // upload).
  base::Error moveToOtherOwner(const base::Context& ctx, const base::Error& err);
  // Sends target's requests to the session's repository URL. A download's
  // Fetcher goes on as it is: it keeps the scheme it has learned.
  void pointAt(format::PushTarget& target) const { target.RepoURL = repo_url_; }
  void pointAt(format::DownloadTarget& target) const { target.Fetcher->RepoURL = repo_url_; }

  std::shared_ptr<cmdutil::Factory> f_;
  std::string repo_;
  config::Resolved profile_;  // the profile of the current owner
  std::string repo_url_;      // the repository's URL under that owner
};

}  // namespace tav::transfer
