// Package coordinates as users type them, per repository format:
// name@version for most formats, group:artifact:version for Maven,
// @scope/name@version for npm, image:tag or image@digest for Docker.
//
//   auto ref = api::ParseRef("MAVEN", "com.acme:app:1.0");   // Group, Name, Version
//   api::FormatRef("MAVEN", *ref);                           // "com.acme:app:1.0"
//
// A format name as typed is read by api::ParseRepoType (api/repotypes.h).
#pragma once

#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"

namespace tav::api {

// One parsed coordinate of any format; each part is empty when absent.
struct PackageRef {
  std::string Group;     // Maven group id
  std::string Scope;     // npm scope, without the leading "@"
  std::string Name;      // package name; Maven artifact id; Docker image (may hold "/" and host:port)
  std::string Version;   // version; Docker tag
  std::string Digest;    // Docker digest, "algorithm:hex"
  std::string Platform;  // Ruby gem platform; never set by ParseRef

  friend bool operator==(const PackageRef&, const PackageRef&) = default;
};

// Splits text by the grammar of repo_type ("MAVEN", "NPM" and "DOCKER" have
// their own; every other value uses name@version). The empty text gives the
// empty coordinate. Refusals are usage errors that say what to type.
base::Result<PackageRef> ParseRef(std::string_view repo_type, std::string_view text);

// The coordinate as text; Platform is never part of it.
std::string FormatRef(std::string_view repo_type, const PackageRef& ref);

}  // namespace tav::api
