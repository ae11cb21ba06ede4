/*
 * Checks and builders that several formats' PlanSetup share: repository URLs for client files,
 * checks that repository names, account names and tokens can be written into a file or a shell
 * command, and the host and scheme of a registry URL. NamedRepoURL adds presence, name-character
 * and registry checks in front of RepoURL, and RegistryHost turns an empty HostPort into a
 * user-facing error.
 */
#include "format/setupkit/setupkit.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "format/repourl.h"

namespace tav::setupkit {

namespace {

// The first character must be a letter or digit; later ones may also be '.', '_' or '-'. "-libs"
// fails at the first character and "a/b" at the slash, while "my.lib_2-x" passes.
bool repoName(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> RepoURL(const format::SetupRequest& req) {
  // With a repository, the whole URL comes from RepositoryURL, which escapes the owner and the
  // repository.
  if (!req.Repo.empty()) return format::RepositoryURL(req.RegistryURL, req.Owner, req.Repo);
  // The placeholder is for the user to replace, so it stays as it is.
  auto url = format::OwnerURL(req.RegistryURL, req.Owner);
  if (!url.ok()) return url.error();
  // The placeholder is appended after escaping, so its angle brackets reach the user as they are.
  return *url + "/<repo_name>";
}

base::Result<std::string> NamedRepoURL(const format::SetupRequest& req, const std::string& missing_repo) {
  // The caller's text is passed as the argument to "%s", so a percent sign in it is not taken as a
  // format directive.
  if (req.Repo.empty()) return errs::Usagef("%s", missing_repo);
  if (!repoName(req.Repo)) {
    return errs::Usagef("--repo %q is not a repository name (letters, digits, '.', '_' and '-')", req.Repo);
  }
  // A registry URL of slashes only counts as none: "//" gives this plain error, which comes after
  // the repository name checks.
  if (base::TrimTrailingSlashes(req.RegistryURL).empty()) {
    return base::Errorf("the profile has no registry URL; run 'tav profile doctor'");
  }
  // RepoURL can still refuse an owner or repository segment it cannot join.
  return RepoURL(req);
}

base::Error RequireRepo(const std::string& format, const format::SetupRequest& req) {
  if (!req.Repo.empty()) return {};
  return errs::Usagef("%s setup needs --repo <repository-name>: the client file holds the URL of the repository",
                      format);
}

base::Error RequireUsername(const std::string& format, const format::SetupRequest& req) {
  if (req.Username.empty())
    return base::Errorf("%s setup needs the account name of the token (internal error)", format);
  // Each byte is read as unsigned, so every byte at or above 0x80 falls outside the ranges and
  // non-ASCII names are refused.
  for (unsigned char c : req.Username) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '@' || c == '+' || c == '-';
    if (!ok) {
      return errs::Usagef(
          "the account name of the token has a character outside letters, digits and . _ @ + - and cannot be "
          "written safely into a client file or a shell command");
    }
  }
  return {};
}

base::Error RequireWritableToken(const format::SetupRequest& req) {
  if (!base::HasControl(req.Token)) return {};
  return errs::Usagef(
      "the token contains a control character (a line break, for example) and cannot be written safely; check %s",
      req.TokenEnv);
}

// Checks run in this order: token present, account name present, account name without control
// characters, token without control characters. Unlike RequireUsername, the account name's other
// characters are not limited here.
base::Error RequireWritableCredentials(const std::string& format, const format::SetupRequest& req) {
  if (req.Token.empty()) return base::Errorf("%s setup has no token to write (internal error)", format);
  if (req.Username.empty())
    return base::Errorf("%s setup needs the account name of the token (internal error)", format);
  if (base::HasControl(req.Username)) {
    return errs::Usagef("the account name of the token contains a control character and cannot be written safely");
  }
  return RequireWritableToken(req);
}

std::string HostPort(const std::string& url) {
  auto u = base::url::Parse(url);
  if (!u.ok()) return "";
  return u->host;
}

base::Result<std::string> RegistryHost(const std::string& registry_url) {
  std::string host = HostPort(registry_url);
  if (host.empty()) {
    return base::Errorf("the registry URL %q of the profile has no host; set it with --registry-url", registry_url);
  }
  return host;
}

bool IsHTTPS(const std::string& url) {
  auto u = base::url::Parse(url);
  return u.ok() && base::ToLower(u->scheme) == "https";
}

}  // namespace tav::setupkit
