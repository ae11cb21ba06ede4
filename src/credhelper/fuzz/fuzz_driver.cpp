// libFuzzer target over the helper's input reading and host matching. Built
// and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "credhelper/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what = tav::credhelper::fuzz::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
