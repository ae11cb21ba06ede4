// Helpers for the forwarding stubs of a lazily opened library (see
// lazylib.h). A stub file lists the functions it forwards once:
//
//   #define FUNCTIONS(X) X(jq_init) X(jq_next)
//   TAV_LAZY_TABLE(FUNCTIONS)
//   LazyLibrary& Library() { static LazyLibrary& lib = *new LazyLibrary("libjq.so.1", kNames, kFunctionCount); ... }
//
// and each stub takes the real function with TAV_LAZY_FN(name), which is
// nullptr when the library could not be loaded.
#pragma once

#include <cstddef>

#include "platform/lazylib.h"

#define TAV_LAZY_INDEX(name) k_##name,
#define TAV_LAZY_NAME(name) #name,
#define TAV_LAZY_TABLE(FUNCTIONS)                                        \
  enum Index : std::size_t { FUNCTIONS(TAV_LAZY_INDEX) kFunctionCount }; \
  constexpr const char* kNames[] = {FUNCTIONS(TAV_LAZY_NAME)};
#define TAV_LAZY_FN(name) reinterpret_cast<decltype(&::name)>(Library().Function(k_##name))
