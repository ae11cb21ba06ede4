// libFuzzer target of the "toml" driver's strict reader against toml++
// (toml_strict_check.h). Built and run by run.sh as the driver "tomlstrict".
#include <cstdio>
#include <cstdlib>

#include "mergefile/fuzz/toml_strict_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what = tav::mergefile::fuzz::StrictAgreement(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
