/*
 * Validates the program's formats into a registry and serves the static setup table. NewRegistry
 * checks each format's name and refuses duplicates. It then runs checkFormat, which compares the
 * traits a format declares with the capability interfaces it implements. The registry is returned
 * only if every format passes, and its names are sorted first. SetupFormats and TargetsOf read the
 * setup table without needing any registry.
 */
#include "format/registry.h"
#include "base/path.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "format/transfer.h"

namespace tav::format {

namespace {

// The setup table: every format that can set up its client, with its scopes
// in order (user first) and each scope's default file.
const std::map<std::string, std::vector<SetupTarget>>& setupTable() {
  // The table is allocated once and never freed, so the reference stays valid for the whole run,
  // static destruction included; std::map keeps its keys in ascending order, which SetupFormats
  // relies on.
  static const auto& table = *new std::map<std::string, std::vector<SetupTarget>>{
      {"maven", {{kScopeUser, ".m2/settings.xml"}}},
      {"npm", {{kScopeUser, ".npmrc"}, {kScopeProject, ".npmrc"}}},
      {"pypi", {{kScopeUser, ".pypirc"}}},
      {"cargo", {{kScopeUser, ".cargo/config.toml"}, {kScopeProject, ".cargo/config.toml"}}},
      {"nuget", {{kScopeUser, ".nuget/NuGet/NuGet.Config"}, {kScopeProject, "nuget.config"}}},
      {"ruby", {{kScopeUser, ".gem/credentials"}}},
      {"go", {{kScopeUser, ".netrc"}}},
      {"docker", {{kScopeUser, ".docker/config.json"}}},
      {"helm", {{kScopeUser, ".config/helm/repositories.yaml"}}},
  };
  return table;
}

// ^[a-z][a-z0-9-]*$
bool validName(const std::string& name) {
  // The first byte must be a lowercase letter, so "1npm" and the empty name fail here, while
  // "np_m" passes this test and fails in the loop at '_'.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Refuses empty and absolute paths and any path that starts by climbing with "..", then any path
// the cleaner would rewrite. "a//b", "a/" and "a/../b" fail only that last comparison, while
// "a..b/c" passes.
bool cleanRelative(const std::string& file) {
  if (file.empty() || file[0] == '/') return false;
  if (file == ".." || base::HasPrefix(file, "../")) return false;
  return base::Clean(file) == file;
}

// f and ptr are the same format; ptr is what lets the capability casts work. The checks run in a
// fixed order and the first failure wins: Setuper against SetupTargets, then each target's scope,
// uniqueness and file, then the modes, then Pusher against PushKind.
base::Error checkFormat(const Format& f, const std::shared_ptr<Format>& ptr) {
  ::tav::format::Traits traits = f.Traits();
  auto setuper = std::dynamic_pointer_cast<Setuper>(ptr);
  if (setuper && traits.SetupTargets.empty()) {
    return base::Errorf("implements Setuper but declares no setup scope; add its row to the table in table");
  }
  if (!setuper && !traits.SetupTargets.empty()) {
    return base::Errorf("declares setup targets but does not implement Setuper");
  }
  std::set<std::string> seen;
  for (const auto& t : traits.SetupTargets) {
    if (t.Scope != kScopeUser && t.Scope != kScopeProject) {
      return base::Errorf("setup target has the unknown scope %q", t.Scope);
    }
    if (!seen.insert(t.Scope).second) return base::Errorf("scope %q is declared twice", t.Scope);
    if (!cleanRelative(t.File)) {
      return base::Errorf("default file %q of scope %q must be a clean relative slash separated path", t.File, t.Scope);
    }
  }
  if (auto modes = std::dynamic_pointer_cast<ModeSetuper>(ptr)) {
    ::tav::format::SetupModes m = modes->SetupModes();
    // The default must equal one of the names exactly, so names {"classic", "oci"} with the
    // default "OCI" are refused, as is an empty name list.
    if (m.Names.empty() || std::find(m.Names.begin(), m.Names.end(), m.Default) == m.Names.end()) {
      return base::Errorf("SetupModes needs at least one mode and a default that is one of them");
    }
  }
  bool pusher = std::dynamic_pointer_cast<Pusher>(ptr) != nullptr;
  if (pusher && traits.PushKind == PushKind::kNone) return base::Errorf("implements Pusher but PushKind is none");
  if (!pusher && traits.PushKind != PushKind::kNone) {
    return base::Errorf("has PushKind %s but does not implement Pusher", String(traits.PushKind));
  }
  return {};
}

}  // namespace

std::shared_ptr<Format> Registry::Get(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Format>> Registry::All() const {
  std::vector<std::shared_ptr<Format>> out;
  // at cannot throw here, because NewRegistry adds each name to both members together.
  for (const auto& n : names_) out.push_back(byName_.at(n));
  return out;
}

base::Result<Registry> NewRegistry(const std::vector<std::shared_ptr<Format>>& formats) {
  Registry reg;
  for (const auto& f : formats) {
    if (!f) return base::Errorf("registering a nil format");
    std::string name = f->Name();
    if (!validName(name)) {
      return base::Errorf("format name %q must be lower case letters, digits and hyphens, starting with a letter",
                          name);
    }
    // Duplicates are caught before checkFormat, so a second "npm" is reported as registered twice
    // whatever its traits are.
    if (reg.byName_.count(name) > 0) return base::Errorf("format %q is registered twice", name);
    if (base::Error err = checkFormat(*f, f)) return base::Errorf("format %q: %w", name, err);
    reg.byName_[name] = f;
    reg.names_.push_back(name);
  }
  std::sort(reg.names_.begin(), reg.names_.end());
  return reg;
}

std::vector<std::string_view> SetupFormats() {
  std::vector<std::string_view> names;
  for (const auto& [name, targets] : setupTable()) names.push_back(name);
  return names;
}

std::vector<SetupTarget> TargetsOf(const std::string& name) {
  auto it = setupTable().find(name);
  if (it == setupTable().end()) {
    std::string msg = base::Sprintf("format %q has no row in the setup table (internal/format/table)\n", name);
    std::fputs(msg.c_str(), stderr);
    std::abort();
  }
  return it->second;
}

}  // namespace tav::format
