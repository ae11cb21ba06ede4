// Guards of commands that exist only on Tavrin Cloud.
//
//   auto proxies = cmdutil::CloudCapability<cloudapi::ProxyBackend>(*f, cmd);
//   if (!proxies.ok()) return proxies.error();   // not supported on Tavrin OS (exit 2)
#pragma once

#include <cxxabi.h>
#include <memory>
#include <string>

#include <cstdlib>
#include <typeinfo>

#include "base/format.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "errs/errs.h"

namespace tav::cmdutil {

// The readable name of a type ("tav::cloudapi::Client").
inline std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// run's result on a Tavrin Cloud profile; a not-supported error elsewhere.
template <class T, class Run>
base::Result<T> Cloud(Factory& f, command::Command& cmd, Run&& run) {
  if (!f.Profile) return base::Errorf("internal error: the factory has no profile source");
  auto profile = f.Profile();
  if (!profile.ok()) return profile.error();
  if (!*profile) return base::Errorf("no profile is selected; run `tav profile add` or pass --hostname");
  if ((*profile)->IsCloud()) return run();
  return errs::NotSupportedf("`%s` is only available on Tavrin Cloud; current profile '%s' is self-hosted (OS)",
                             cmd.CommandPath(), (*profile)->Host());
}

// The backend as the capability T, on a Tavrin Cloud profile only.
template <class T>
base::Result<std::shared_ptr<T>> CloudCapability(Factory& f, command::Command& cmd) {
  return Cloud<std::shared_ptr<T>>(f, cmd, [&]() -> base::Result<std::shared_ptr<T>> {
    auto backend = f.Backend();
    if (!backend.ok()) return backend.error();
    if (auto capability = std::dynamic_pointer_cast<T>(*backend)) return capability;
    return base::Errorf("internal error: the backend %s does not implement %s", TypeName(typeid(**backend)),
                        TypeName(typeid(T)));
  });
}

}  // namespace tav::cmdutil
