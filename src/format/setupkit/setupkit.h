// Small rules that several formats' PlanSetup share.
//
//   auto url = setupkit::RepoURL(req);                  // registry[/owner]/repo, each escaped
//   auto base = setupkit::NamedRepoURL(req, "cargo setup needs --repo: ...");
//   if (base::Error err = setupkit::RequireUsername("maven", req)) return err;
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "format/format.h"

namespace tav::setupkit {

// The repository URL a client file names (format::RepositoryURL of the
// request's registry URL, owner and repository), or with "<repo_name>" as
// it is in the repository's place when none was given. Owner and repository
// are escaped as path segments, so that a name can never add a path, a
// query, a list separator or a quote to what the user pastes; a segment
// that api::JoinPath refuses is its usage error.
base::Result<std::string> RepoURL(const format::SetupRequest& req);

// The URL under which a client finds the named repository, RepoURL of a
// request that must name one: a request without a repository gets the
// usage error missing_repo; a repository name that is not a letter or digit
// followed by letters, digits, ".", "_" and "-" is a usage error; a profile
// without a registry URL is an error.
base::Result<std::string> NamedRepoURL(const format::SetupRequest& req, const std::string& missing_repo);

// The usage error "%s setup needs --repo <repository-name>: ..." when the
// request names no repository.
base::Error RequireRepo(const std::string& format, const format::SetupRequest& req);

// The account name must be present (else an internal error) and made of
// ASCII letters, digits and ". _ @ + -" (else a usage error).
base::Error RequireUsername(const std::string& format, const format::SetupRequest& req);

// The token has no control character (else a usage error that names
// req.TokenEnv): it is written into a file or a command's input as it is.
base::Error RequireWritableToken(const format::SetupRequest& req);

// Token and account name are present (else internal errors) and neither has
// a control character (else usage errors).
base::Error RequireWritableCredentials(const std::string& format, const format::SetupRequest& req);

// host[:port] of the URL; empty when it does not parse.
std::string HostPort(const std::string& url);

// HostPort of the profile's registry URL (the host a client's credential
// entry is keyed by), or the error "the registry URL %q of the profile has
// no host; set it with --registry-url".
base::Result<std::string> RegistryHost(const std::string& registry_url);

// The URL parses and its scheme is https.
bool IsHTTPS(const std::string& url);

}  // namespace tav::setupkit
