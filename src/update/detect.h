// How the running program was installed, and so who may upgrade it: tav
// replaces itself only when it came from a release archive; a package
// manager, a container image or a build tool owns it otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tav::update {

// Facts about the running program. An absent function skips the test that
// needs it.
struct Host {
  std::string Executable;     // symbolic links resolved; empty when unknown
  std::string Version;        // the build's version; "dev" or empty for a development build
  std::string ModuleVersion;  // "(devel)" for a build from a working tree; empty when none
  std::function<std::string(const std::string&)> Getenv;
  std::function<bool(const std::string&)> Exists;
  std::function<std::optional<std::string>(const std::string&)> ReadFile;
};

struct Method {
  std::string Kind;     // docker, source, go, homebrew, scoop, deb, rpm, system or archive
  std::string Command;  // what upgrades the installation; empty for archive

  // Another tool owns the installation.
  bool Managed() const { return Kind != "archive"; }
  // The kind in words, for messages.
  std::string Describe() const;
};

Method Detect(const Host& host);

}  // namespace tav::update
