/*
 * Splits an image reference given by the user into an image name and a tag or digest, and derives
 * a layout name from that pair.
 */
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/docker/pull.h"
#include "format/ociutil/ociutil.h"

namespace tav::docker {

base::Result<std::pair<std::string, std::string>> splitImageRef(const std::string& name, const std::string& version) {
  std::string image = name, reference;
  // A digest after '@' wins; otherwise a colon counts only after the last slash, so
  // "host:5000/app" has no tag and gets "latest".
  if (auto at = name.find('@'); at != std::string::npos) {
    image = name.substr(0, at);
    reference = name.substr(at + 1);
  } else {
    auto colon = name.rfind(':');
    auto slash = name.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
      image = name.substr(0, colon);
      reference = name.substr(colon + 1);
    }
  }
  if (!version.empty()) {
    // A --version equal to the name's own reference is accepted; a different one is a usage error.
    if (!reference.empty() && reference != version) {
      return errs::Usagef("the name asks for %q but --version asks for %q; use one of them", reference, version);
    }
    reference = version;
  }
  if (base::Error err = checkImage(image)) return err;
  if (reference.empty()) reference = "latest";
  if (base::Error err = ociutil::CheckReference(reference)) return errs::Usagef("%s", err.Message());
  return std::make_pair(image, reference);
}

// "team/app" with "1.0" gives "team_app-1.0"; a digest gives its algorithm and its first 12 hex
// characters.
std::string layoutName(const std::string& image, const std::string& reference) {
  std::string base = image;
  for (char& c : base) {
    if (c == '/') c = '_';
  }
  if (auto d = ociutil::ParseDigest(reference); d.ok())
    return base + "-" + d->Algorithm() + "-" + d->Hex().substr(0, 12);
  return base + "-" + reference;
}

}  // namespace tav::docker
