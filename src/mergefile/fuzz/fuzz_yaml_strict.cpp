// libFuzzer target of the "yaml" driver's strict reader against libyaml
// (yaml_strict_check.h). Built and run by run.sh as the driver "yamlstrict".
#include <cstdio>
#include <cstdlib>

#include "mergefile/fuzz/yaml_strict_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string what =
      tav::mergefile::fuzz::YAMLStrictAgreement(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
