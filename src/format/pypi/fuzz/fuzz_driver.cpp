// libFuzzer target of one reader of the PyPI format; FUZZ_TARGET names it
// ("page", "metadata", "version"). Built and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "format/pypi/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what = tav::pypi::fuzz::Check(FUZZ_TARGET, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
