/*
 * Parses package coordinates as users type them into a PackageRef, and writes them back as text,
 * with one grammar per repository format. ParseRef handles empty text and trailing separators
 * itself, then hands the text to the Maven, npm or Docker parser, or splits any other format at
 * its last "@". FormatRef inverts each grammar, so every text in the round-trip table comes back
 * unchanged.
 */
#include "api/packageref.h"

#include "base/strings.h"
#include "errs/errs.h"

namespace tav::api {
namespace {

base::Result<PackageRef> ParseMaven(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, ":");
  // At most three colon-separated parts are accepted, so "com.acme:app:1.0:jar" gives four parts
  // and is refused.
  if (parts.size() > 3) {
    return errs::Usagef(
        "%q has too many parts; a Maven coordinate is group[:artifact[:version]] (a classifier or packaging is not "
        "part of the panel routes)",
        text);
  }
  // Empty parts are refused here. This also catches a trailing ":", which ParseRef lets through
  // for Maven: "com.acme:app:" splits into three parts, the last one empty.
  for (const std::string& part : parts) {
    if (part.empty())
      return errs::Usagef("%q has an empty part; a Maven coordinate is group[:artifact[:version]]", text);
  }
  PackageRef ref;
  ref.Group = parts[0];
  if (parts.size() > 1) ref.Name = parts[1];
  if (parts.size() > 2) ref.Version = parts[2];
  return ref;
}

// Splits at the last "@" into name and version (no "@": all name).
void SplitAtLastAt(std::string_view text, PackageRef& ref) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    ref.Name = std::string(text);
    return;
  }
  ref.Name = std::string(text.substr(0, at));
  ref.Version = std::string(text.substr(at + 1));
}

base::Result<PackageRef> ParseNPM(std::string_view text) {
  PackageRef ref;
  // front() needs non-empty text, which ParseRef guarantees by returning early on empty input. An
  // unscoped name goes straight to the split at the last "@".
  if (text.front() != '@') {
    SplitAtLastAt(text, ref);
    return ref;
  }
  std::string_view rest = text.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    ref.Scope = std::string(rest);
    return ref;
  }
  if (slash == 0) return errs::Usagef("%q has an empty scope; use @scope/name[@version]", text);
  ref.Scope = std::string(rest.substr(0, slash));
  SplitAtLastAt(rest.substr(slash + 1), ref);
  if (ref.Name.empty()) return errs::Usagef("%q has no package name; use @scope/name[@version]", text);
  return ref;
}

// Whether the text has a ":" after its last "/" (a tag, not a registry port).
bool HasTagColon(std::string_view text) {
  // Only the last path segment is checked, so the port in "registry.example:5000/team/app" is not
  // counted as a tag, but the ":" in "registry.example:5000/app:v1" is.
  size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return last.find(':') != std::string_view::npos;
}

base::Result<PackageRef> ParseDocker(std::string_view text) {
  PackageRef ref;
  // A digest starts at the first "@". The image before it must be non-empty and have no tag, and
  // the digest must hold ":", so "app:1.0@sha256:abc" and "app@latest" are both refused.
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    std::string_view image = text.substr(0, at);
    std::string_view digest = text.substr(at + 1);
    if (image.empty() || digest.find(':') == std::string_view::npos || HasTagColon(image)) {
      return errs::Usagef(
          "%q is not image@algorithm:hex; use image@sha256:<digest> (a tag and a digest cannot be combined)", text);
    }
    ref.Name = std::string(image);
    ref.Digest = std::string(digest);
    return ref;
  }
  if (!HasTagColon(text)) {
    ref.Name = std::string(text);
    return ref;
  }
  // HasTagColon was true, so the last ":" lies after the last "/". It separates the image from the
  // tag and leaves any host port in Name.
  size_t colon = text.rfind(':');
  ref.Name = std::string(text.substr(0, colon));
  ref.Version = std::string(text.substr(colon + 1));
  if (ref.Name.empty() || ref.Version.empty())
    return errs::Usagef("%q has an empty image or tag; use image[:tag]", text);
  return ref;
}

}  // namespace

base::Result<PackageRef> ParseRef(std::string_view repo_type, std::string_view text) {
  // Empty text is not an error: it gives the empty coordinate, which every route mapper accepts in
  // list mode as the whole collection.
  if (text.empty()) return PackageRef{};
  const bool maven = repo_type == kRepoTypeMaven;
  // A trailing "@" is refused for every format, and a trailing ":" for every format but Maven,
  // where ParseMaven reports it as an empty part instead.
  if (text.back() == '@' || (text.back() == ':' && !maven)) {
    return errs::Usagef("%q ends without a version; drop the trailing separator or add the version", text);
  }
  if (maven) return ParseMaven(text);
  if (repo_type == kRepoTypeNPM) return ParseNPM(text);
  if (repo_type == kRepoTypeDocker) return ParseDocker(text);
  PackageRef ref;
  SplitAtLastAt(text, ref);
  if (ref.Name.empty()) return errs::Usagef("%q has no name; use name@version", text);
  return ref;
}

std::string FormatRef(std::string_view repo_type, const PackageRef& ref) {
  if (repo_type == kRepoTypeMaven) {
    // Missing trailing parts leave trailing colons, which the loop strips: {Group "com.acme"}
    // joins as "com.acme::" and comes back as "com.acme".
    std::string text = ref.Group + ":" + ref.Name + ":" + ref.Version;
    while (!text.empty() && text.back() == ':') text.pop_back();
    return text;
  }
  if (repo_type == kRepoTypeDocker) {
    if (!ref.Digest.empty()) return ref.Name + "@" + ref.Digest;
    if (!ref.Version.empty()) return ref.Name + ":" + ref.Version;
    return ref.Name;
  }
  std::string text = ref.Name;
  if (repo_type == kRepoTypeNPM) {
    // With a scope but no name, "@acme/" loses its slash and becomes "@acme", which is the
    // scope-only form ParseNPM accepts.
    if (!ref.Scope.empty()) text = "@" + ref.Scope + "/" + ref.Name;
    if (!text.empty() && text.back() == '/') text.pop_back();
  }
  if (!ref.Version.empty()) text += "@" + ref.Version;
  return text;
}

}  // namespace tav::api
