// libFuzzer target for one driver; FUZZ_FORMAT names it ("ini", "json", ...).
// Built and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "mergefile/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tav::mergefile::fuzz;
  constexpr std::string_view kFormat = FUZZ_FORMAT;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string what = Check(std::string(kFormat), text);
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
