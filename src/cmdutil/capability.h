// Abilities of the backend that both panel editions offer.
//
//   auto cleanup = cmdutil::BackendCapability<api::DockerCleanupBackend>(f, "Docker cleanup");
//   if (!cleanup.ok()) return cleanup.error();
#pragma once

#include <memory>

#include "base/format.h"
#include "base/result.h"
#include "cmdutil/cloud.h"
#include "cmdutil/factory.h"

namespace tav::cmdutil {

// The backend as the ability T. Every edition's backend has it, so one
// without it is an internal error that names the ability (what).
template <class T>
base::Result<std::shared_ptr<T>> BackendCapability(Factory& f, const char* what) {
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  if (auto capability = std::dynamic_pointer_cast<T>(*backend)) return capability;
  return base::Errorf("internal error: the backend %s has no %s", TypeName(typeid(**backend)), what);
}

}  // namespace tav::cmdutil
