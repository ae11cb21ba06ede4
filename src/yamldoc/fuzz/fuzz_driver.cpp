// libFuzzer target for one property of fuzz_check.h; FUZZ_TARGET names it
// ("reader", "writer"). Built and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "yamldoc/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what =
      tav::yamldoc::fuzz::Check(FUZZ_TARGET, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
