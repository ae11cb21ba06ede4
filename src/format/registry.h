// The registry of the program's formats and the setup table.
//
// The setup table is the one place that says which setup scopes each format
// supports and which client file each scope edits by default; a format's
// Traits take their SetupTargets from it with TargetsOf. A format is added
// by giving it a row of the repository-type table (api/repotypes.h) when the
// panel knows it, a row here when it can set up its client, and a place in
// the list that builds the registry (format/formats).
//
//   auto reg = format::NewRegistry({std::make_shared<cargo::Format>(), ...});
//   if (!reg.ok()) ... "invalid format registration: " + error
//   for (const auto& f : reg->All()) if (format::Capability<format::Setuper>(f)) ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/format.h"

namespace tav::format {

class Registry {
 public:
  // Exact lookup by name.
  std::shared_ptr<Format> Get(const std::string& name) const;
  // The registered names in ascending byte order (a copy).
  std::vector<std::string> Names() const { return names_; }
  // The formats in the order of Names (a fresh list).
  std::vector<std::shared_ptr<Format>> All() const;

 private:
  friend base::Result<Registry> NewRegistry(const std::vector<std::shared_ptr<Format>>& formats);
  std::map<std::string, std::shared_ptr<Format>> byName_;
  std::vector<std::string> names_;
};

// Registers the formats in order, checking each one's traits against its
// capabilities; the first failure is returned and no registry is made.
base::Result<Registry> NewRegistry(const std::vector<std::shared_ptr<Format>>& formats);

// A copy of the format's row of the setup table. A name without a row is a
// defect of the program: it stops at once.
std::vector<SetupTarget> TargetsOf(const std::string& name);

// The formats with a row of the setup table, in the registry's order (names
// ascending), read without building the registry.
std::vector<std::string_view> SetupFormats();

}  // namespace tav::format
