#include "platform/lazylib.h"

#include <dlfcn.h>

#include "base/format.h"

namespace tav::platform {

LazyLibrary::LazyLibrary(const char* soname, const char* const* names, std::size_t count)
    : soname_(soname), names_(names), count_(count) {}

base::Error LazyLibrary::Load() {
  std::call_once(once_, [this] {
    // dlerror's text is per thread and cleared by reading it.
    ::dlerror();
    void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      err_ = base::Errorf("cannot load the library %s: %s", soname_, why ? why : "unknown failure");
      return;
    }
    auto functions = std::make_unique<void*[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      ::dlerror();
      // The handle's own look-up covers the libraries it depends on, and
      // never finds the program's stubs of the same name.
      functions[i] = ::dlsym(handle, names_[i]);
      if (!functions[i]) {
        err_ = base::Errorf("the library %s lacks the function %s", soname_, names_[i]);
        return;
      }
    }
    functions_ = std::move(functions);
  });
  return err_;
}

void* LazyLibrary::Function(std::size_t i) {
  if (Load()) return nullptr;
  return i < count_ ? functions_[i] : nullptr;
}

}  // namespace tav::platform
