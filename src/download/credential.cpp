/*
 * Builds the Authorization values a credential can be sent as, picked by an exact, case-sensitive
 * scheme name, and lists every form of the secret a request could carry so that each can be masked
 * before anything is sent.
 */
#include "download/credential.h"

#include "base/encoding.h"
#include "errs/errs.h"

namespace tav::download {

std::string Credential::BasicSecret() const { return base::Base64(User + ":" + Secret.Reveal()); }
std::string Credential::BasicHeader() const { return "Basic " + BasicSecret(); }
std::string Credential::BearerHeader() const { return "Bearer " + Secret.Reveal(); }
std::string Credential::RawHeader() const { return Secret.Reveal(); }

base::Result<std::string> Credential::Header(const std::string& scheme) const {
  if (scheme == "basic") return BasicHeader();
  if (scheme == "bearer") return BearerHeader();
  if (scheme == "raw") return RawHeader();
  return errs::Usagef("unknown authentication scheme %q; use basic, bearer or raw", scheme);
}

std::vector<std::string> Credential::Secrets() const {
  if (IsZero()) return {};
  std::vector<std::string> out = {Secret.Reveal(), BasicSecret()};
  // The raw secret and the base64 pair are always listed. A header form is added only for a scheme
  // the credential may use, so "raw" adds no header at all and an empty Scheme adds both.
  if (Scheme.empty() || Scheme == "basic") out.push_back(BasicHeader());
  if (Scheme.empty() || Scheme == "bearer") out.push_back(BearerHeader());
  return out;
}

}  // namespace tav::download
