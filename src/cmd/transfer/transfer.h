// What `tav push` and `tav download` share before and after a format takes
// over: the profile and the repository URL, the credential a repository host
// may get (a deploy token or a personal access token, never a login
// session) and its registration with the redactor, and the one retry under
// another owner that a 404 on Tavrin Cloud earns.
//
//   if (base::Error err = repourl::CheckRepoFlag(repo, "upload to")) return err;
//   auto s = transfer::Open(*f, repo);
//   auto cred = s->GetCredential(ctx);          // a token, none, or a login session
//   auto res = pusher->Push(ctx, {... s->RepoURL ...});
//   if (!res.ok()) { auto again = s->OtherOwner(ctx, res.error()); if (again.ok()) ... retry at *again }
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "config/config.h"
#include "download/credential.h"

namespace tav::transfer {

// The credential of a repository host.
struct Credential {
  enum class State { kToken, kNone, kSession };
  State Is = State::kNone;
  download::Credential Token;  // with kToken: the registry user name and the token
  std::string Host;            // the profile's host, for messages
};

class Session {
 public:
  std::string Repo;
  config::Resolved Profile;  // the profile of the current owner
  std::string RepoURL;       // the repository's URL under that owner; no trailing "/"

  // The token the profile offers a repository host, registered with the
  // redactor: kNone without one, kSession for a login session (which the
  // host refuses).
  base::Result<Credential> GetCredential(const base::Context& ctx);
  // Registers a further secret with the redactor.
  void Register(const std::string& secret) const;

  // After a failure: on Tavrin Cloud, a 404 may mean that another owner
  // holds the repository. Its URL, with Profile and RepoURL moved there; or
  // the error to report (err itself when there is no owner to try).
  base::Result<std::string> OtherOwner(const base::Context& ctx, const base::Error& err);

 private:
  friend base::Result<Session> Open(cmdutil::Factory&, const std::string&);
  cmdutil::Factory* f_ = nullptr;
};

// Resolves the profile, its owner and the repository URL of a --repo that
// repourl::CheckRepoFlag accepted.
base::Result<Session> Open(cmdutil::Factory& f, const std::string& repo);

}  // namespace tav::transfer
