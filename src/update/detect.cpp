/*
 * Decides how the running program was installed from the facts in Host, trying the rules in a
 * fixed order where the first match wins. An environment override selects docker, then a
 * development build selects source or go install. After that the executable's path selects
 * Homebrew or Scoop, and under /usr/bin or /bin the dpkg file lists and the rpm database are
 * consulted. Anything else is an archive with an empty command. Describe maps each kind to words
 * for messages.
 */
#include "update/detect.h"

#include "base/strings.h"
#include "base/url.h"
#include "update/release.h"

namespace tav::update {
namespace {

// Compares whole lines after trimming, so trailing spaces or a carriage return still match, while
// a longer path that merely contains the line does not.
bool ContainsLine(std::string_view text, std::string_view line) {
  for (const auto& piece : base::Split(text, "\n")) {
    if (base::TrimSpace(piece) == line) return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Reads the plain, amd64 and arm64 dpkg lists in that order; the first list naming the program
// means deb. Otherwise either rpm database directory means rpm, and failing both the result is the
// generic system kind.
Method SystemPackage(const Host& host, const std::string& path) {
  if (host.ReadFile) {
    for (const char* list : {"/var/lib/dpkg/info/tavrin-cli.list", "/var/lib/dpkg/info/tavrin-cli:amd64.list",
                             "/var/lib/dpkg/info/tavrin-cli:arm64.list"}) {
      auto text = host.ReadFile(list);
      if (!text) continue;
      // On a merged /usr the package lists /usr/bin/tav while the program may
      // be reached as /bin/tav: either spelling is the package's file.
      std::string other = base::HasPrefix(path, "/bin/") ? "/usr" + path : std::string(base::TrimPrefix(path, "/usr"));
      if (ContainsLine(*text, path) || ContainsLine(*text, other)) {
        return {"deb", "sudo apt update && sudo apt install --only-upgrade tavrin-cli"};
      }
    }
  }
  if (host.Exists && (host.Exists("/var/lib/rpm") || host.Exists("/usr/lib/sysimage/rpm"))) {
    return {"rpm", "sudo dnf upgrade tavrin-cli (or yum, or zypper update tavrin-cli)"};
  }
  return {"system", "your system package manager"};
}

}  // namespace

// Any kind not named here, archive included, falls through to the host of the default base URL.
// The host part is empty when that URL does not parse.
std::string Method::Describe() const {
  if (Kind == "docker") return "the Docker image";
  if (Kind == "source") return "a build from source";
  if (Kind == "go") return "go install";
  if (Kind == "homebrew") return "Homebrew";
  if (Kind == "scoop") return "Scoop";
  if (Kind == "deb") return "a deb package";
  if (Kind == "rpm") return "an rpm package";
  if (Kind == "system") return "the system package manager";
  auto base = base::url::Parse(BuildSettings().DefaultBaseURL);
  return "the installer or an archive from " + (base.ok() ? base->Hostname() : std::string());
}

Method Detect(const Host& host) {
  // The value is trimmed and compared case-insensitively, and only "docker" counts. This runs
  // before the development-build test, so it wins even for a dev build.
  if (host.Getenv && base::EqualFold(base::TrimSpace(host.Getenv("TAVRIN_INSTALL_METHOD")), "docker")) {
    return {"docker", "docker pull " + BuildSettings().ContainerImage};
  }
  if (host.Version == "dev" || host.Version.empty()) {
    // An empty ModuleVersion or "(devel)" means a working tree; any other module version means go
    // install of both commands at latest.
    if (host.ModuleVersion.empty() || host.ModuleVersion == "(devel)") return {"source", "git pull && make build"};
    const std::string& m = BuildSettings().ModulePath;
    return {"go", "go install " + m + "/cmd/tav@latest " + m + "/cmd/docker-credential-tavrin@latest"};
  }
  // Backslashes become slashes so Windows paths match. The lowercase copy is used only for the
  // Scoop test, so the Homebrew markers stay case-sensitive.
  std::string path = base::ReplaceAll(host.Executable, "\\", "/");
  std::string lower = base::ToLower(path);
  if (Contains(path, "/Cellar/") || Contains(path, "/Caskroom/") || base::HasPrefix(path, "/opt/homebrew/") ||
      base::HasPrefix(path, "/home/linuxbrew/")) {
    return {"homebrew", "brew upgrade tavrin-cli"};
  }
  if (Contains(lower, "/scoop/apps/") || Contains(lower, "/scoop/shims/")) return {"scoop", "scoop update tavrin-cli"};
  // Example: "/usr/bin/tav" goes to the package checks, while "/usr/local/bin/tav" falls through
  // to archive.
  if (base::HasPrefix(path, "/usr/bin/") || base::HasPrefix(path, "/bin/")) return SystemPackage(host, path);
  // An unknown, empty executable path also ends here.
  return {"archive", ""};
}

}  // namespace tav::update
