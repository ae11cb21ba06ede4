// The credential of a repository host, the one form that push and download
// share: the user name and the secret, the Authorization value for each
// scheme the hosts speak, and the exact forms to register with the redactor
// before the first request that may carry it.
//
//   download::Credential c{.User = "tavrin", .Secret = token, .Scheme = "basic"};
//   for (const auto& s : c.Secrets()) redactor.Register(s);
//   req.Header.Set("Authorization", c.BasicHeader());
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "secrets/secret/secret.h"

namespace tav::download {

struct Credential {
  std::string User;       // the Basic user name
  secret::String Secret;  // the token; empty: no credential
  // How it is sent: "basic", "bearer" or "raw"; empty: as the host's
  // challenge asks (a download), which is Basic or Bearer.
  std::string Scheme;

  bool IsZero() const { return Secret.IsEmpty(); }
  std::string BasicSecret() const;   // base64(user:secret)
  std::string BasicHeader() const;   // "Basic " + BasicSecret()
  std::string BearerHeader() const;  // "Bearer " + secret
  std::string RawHeader() const;     // the secret alone
  // The Authorization value for "basic", "bearer" or "raw"; otherwise the
  // usage error "unknown authentication scheme %q; use basic, bearer or raw".
  base::Result<std::string> Header(const std::string& scheme) const;
  // What must be registered with the redactor before any request: the
  // secret, BasicSecret(), and the header value of each scheme it may be
  // sent in beyond the raw one (Basic unless Scheme names another, Bearer
  // unless Scheme names another); empty without a secret.
  std::vector<std::string> Secrets() const;
};

}  // namespace tav::download
