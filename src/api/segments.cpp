/*
 * Checks user-supplied text before it becomes part of a request path, and pulls resource ids back
 * out of Location headers. A segment is refused for being empty, ".", holding a NUL, or holding a
 * ".." part, checked both raw and after one percent decoding. JoinPath escapes each segment once
 * it passes the check. The Location parsers split the URL path on slashes and read the last two
 * parts.
 */
#include "api/segments.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "errs/errs.h"

namespace tav::api {
namespace {

// form is the text being inspected and typed is the text quoted in the message, so a refusal after
// decoding still shows what the user typed.
base::Error CheckForm(std::string_view form, std::string_view typed) {
  if (form.find('\0') != std::string_view::npos) {
    return errs::Usagef("invalid path segment %q: it holds a NUL byte", typed);
  }
  // Backslashes count as separators, and a part that starts with "..;" is refused as well as a
  // bare "..".
  for (const std::string& part : base::Split(base::ReplaceAll(form, "\\", "/"), "/")) {
    if (part == ".." || base::HasPrefix(part, "..;")) {
      return errs::Usagef(
          "invalid path segment %q: it holds a \"..\" part, which would leave the route and which the server counts "
          "as a path traversal probe",
          typed);
    }
  }
  return {};
}

// The parts of a URL path between slashes, slashes at both ends ignored.
std::vector<std::string> PathParts(const std::string& path) { return base::Split(base::TrimSlashes(path), "/"); }

}  // namespace

base::Error CheckSegment(std::string_view segment) {
  if (segment.empty() || segment == ".") return errs::Usagef("invalid path segment %q", segment);
  if (base::Error err = CheckForm(segment, segment)) return err;
  // Decoding runs only when '%' is present; for example "%2e%2e" passes the raw check and is
  // refused once decoded to "..".
  if (segment.find('%') == std::string_view::npos) return {};
  return CheckForm(base::PercentDecodeOnce(segment), segment);
}

base::Result<std::string> JoinPath(const std::vector<std::string>& segments) {
  std::string path;
  for (const std::string& segment : segments) {
    if (base::Error err = CheckSegment(segment)) return err;
    // Each segment gets a leading slash, so no segments yields the empty string and one yields
    // "/segment".
    path += "/";
    path += base::url::PathEscape(segment);
  }
  return path;
}

base::Error CheckOwner(std::string_view owner) {
  if (owner.empty()) return errs::Usagef("invalid owner: it is empty");
  // The profile-rule error is folded into a usage error that names the owner.
  if (base::Error err = config::ValidateOwner(owner)) return errs::Usagef("invalid owner %q: it %v", owner, err);
  return CheckSegment(owner);
}

base::Result<std::string> ScanIDFromLocation(std::string_view location) {
  if (base::TrimSpace(location).empty()) {
    return base::Errorf(
        "the server accepted the scan but sent no Location header, so the scan cannot be followed; look at 'tav scan "
        "show' for the newest scan of the version");
  }
  auto u = base::url::Parse(location);
  if (!u.ok()) return base::Errorf("the Location header of the scan is not a URL: %w", u.error());
  std::vector<std::string> parts = PathParts(u->path);
  // Slashes at both ends are trimmed first, so "/x/scans/s1/" gives parts x, scans, s1 and the id
  // "s1".
  if (parts.size() >= 2 && parts[parts.size() - 2] == "scans" && !parts.back().empty()) return parts.back();
  return base::Errorf(
      "the Location header of the scan does not end in /scans/{scanId}; the server may be newer than this tav");
}

std::string DeployTokenIDFromLocation(std::string_view location) {
  auto u = base::url::Parse(base::TrimSpace(location));
  // Every failure yields an empty id rather than an error.
  if (!u.ok()) return "";
  std::vector<std::string> parts = PathParts(u->path);
  if (parts.size() < 2 || parts[parts.size() - 2] != "deploy-tokens") return "";
  return parts.back();
}

}  // namespace tav::api
