// The properties the fuzz targets of the Go module rules check, shared by
// the libFuzzer driver and the corpus replay under ctest. Check returns ""
// when every property holds, else what broke.
//
//   version  words (one per line): an accepted version equals itself, a
//            pseudo-version has a pre-release, two versions compare in
//            opposite directions both ways, and latestVersion gives an
//            input word no lower than any word of its class
//   modpath  "module\nversion": an accepted module path gives a route below
//            "/" with no ".." segment and "!" unescaped (or a usage error
//            of the route check), an escaped path without upper case, and
//            a local name without "/" of at most 150 bytes before the
//            version; an accepted upload route ends in ".zip"
//   entry    a zip entry name: an accepted name never climbs above its
//            directory, is not absolute and holds no backslash
//   gomod    a go.mod text checked against "corp/lib": no crash, and an
//            accepted text holds "module"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "version/go.h"

namespace tav::gomodule::fuzz {

inline int ClassOf(const version::GoVersion& v) { return v.pre.empty() ? 0 : v.pseudo ? 2 : 1; }

inline std::string CheckVersion(std::string_view data) {
  std::vector<std::string> words = base::Split(data, "\n");
  std::vector<version::GoVersion> parsed;
  for (const auto& w : words) {
    auto [v, ok] = version::ParseGoVersion(w);
    if (ok != version::IsGoVersion(w)) return "ParseGoVersion and IsGoVersion disagree";
    if (!ok) continue;
    if (version::CompareGoVersions(v, v) != 0) return "a version differs from itself";
    if (v.pseudo && v.pre.empty()) return "a pseudo-version without a pre-release";
    if (!parsed.empty() &&
        version::CompareGoVersions(v, parsed.back()) != -version::CompareGoVersions(parsed.back(), v)) {
      return "a comparison that is not antisymmetric";
    }
    parsed.push_back(v);
  }
  auto [best, found] = latestVersion(words);
  if (found != !parsed.empty()) return "latestVersion found a version where none was, or none where one was";
  if (!found) return "";
  bool in_input = false;
  for (const auto& w : words) in_input = in_input || w == best;
  if (!in_input) return "latestVersion gave a word that is not in the input";
  version::GoVersion b = version::ParseGoVersion(best).first;
  for (const auto& v : parsed) {
    if (ClassOf(v) < ClassOf(b)) return "latestVersion passed over a better class";
    if (ClassOf(v) == ClassOf(b) && version::CompareGoVersions(v, b) > 0)
      return "latestVersion passed over a higher version";
  }
  return "";
}

inline std::string CheckModPath(std::string_view data) {
  auto nl = data.find('\n');
  std::string module(data.substr(0, nl));
  std::string version(nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1));
  for (char c : EscapeModulePath(module)) {
    if (c >= 'A' && c <= 'Z') return "an escaped path with an upper-case letter";
  }
  if (!checkDownloadModulePath(module)) {
    auto route = proxyPath(module, {"@v", "list"});
    // The route check refuses more than the path rules (a "..;" element):
    // still a usage error, before any request.
    if (!route.ok()) return errs::ExitCode(route.error()) == 2 ? "" : "a route failure that is not a usage error";
    if (!base::HasPrefix(*route, "/") || route->find("%21") != std::string::npos) return "a route of the wrong form";
    for (const auto& seg : base::Split(*route, "/")) {
      if (seg == ".." || seg == ".") return "a route with a dot segment";
    }
    std::string base = fileBase(module, "v1.0.0");
    if (base.find('/') != std::string::npos) return "a local name with a slash";
    if (base.size() > 150 + std::string_view("-v1.0.0").size()) return "a local name that is too long";
  }
  auto upload = uploadPath(module, version);
  if (upload.ok() && (!base::HasPrefix(*upload, "/") || !base::HasSuffix(*upload, ".zip"))) {
    return "an upload route of the wrong form";
  }
  return "";
}

inline std::string CheckEntry(std::string_view data) {
  std::string name(data);
  if (checkEntryName(name)) return "";
  if (!name.empty() && name[0] == '/') return "an absolute name was accepted";
  if (name.find('\\') != std::string::npos) return "a name with a backslash was accepted";
  int depth = 0;
  for (const auto& element : base::Split(name, "/")) {
    if (element == "..") --depth;
    if (element != ".." && element != "." && !element.empty()) ++depth;
    if (depth < 0) return "an accepted name climbs above its directory";
  }
  return "";
}

inline std::string CheckGoMod(std::string_view data) {
  if (!checkModText(data, "corp/lib") && data.find("module") == std::string_view::npos) {
    return "a go.mod text without a module directive was accepted";
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "version") return CheckVersion(data);
  if (target == "modpath") return CheckModPath(data);
  if (target == "entry") return CheckEntry(data);
  if (target == "gomod") return CheckGoMod(data);
  return "unknown fuzz target";
}

}  // namespace tav::gomodule::fuzz
