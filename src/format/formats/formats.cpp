/*
 * Builds the program's format registry once, from a fixed list of format objects, and returns that
 * same result, error included, on every call.
 */
#include "format/formats/formats.h"

#include "format/cargo/cargo.h"
#include "format/docker/docker.h"
#include "format/gomodule/gomodule.h"
#include "format/helm/helm.h"
#include "format/maven/maven.h"
#include "format/npm/npm.h"
#include "format/nuget/nuget.h"
#include "format/pypi/pypi.h"
#include "format/ruby/ruby.h"
#include "platform/env.h"

namespace tav::formats {

const base::Result<format::Registry>& Default() {
  // The function-local static is initialised once, on the first call, even when several threads
  // call at once. The heap object is never deleted, so the returned reference stays valid until
  // the process ends.
  static const auto& reg = *new base::Result<format::Registry>(format::NewRegistry({
      std::make_shared<cargo::Format>(),
      std::make_shared<docker::Format>(),
      std::make_shared<gomodule::Format>(),
      std::make_shared<helm::Format>(),
      std::make_shared<maven::Format>(),
      std::make_shared<npm::Format>(),
      std::make_shared<nuget::Format>([] { return platform::UserHomeDir(); }),
      std::make_shared<pypi::Format>(),
      std::make_shared<ruby::Format>(),
  }));
  return reg;
}

}  // namespace tav::formats
