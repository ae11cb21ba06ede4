// libFuzzer target for one property of fuzz_check.h and page_check_test.h;
// FUZZ_TARGET names it ("page", "time", "write"). Built and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "json/fuzz/page_check_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what = tav::json::fuzz::Check(FUZZ_TARGET, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
