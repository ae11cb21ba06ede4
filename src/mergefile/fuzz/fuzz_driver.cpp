// libFuzzer target for one driver; FUZZ_FORMAT names it ("ini", "json", ...),
// or "yamlstrict" for the yaml driver's strict reader against libyaml.
// Built and run by run.sh.
#include <cstdio>
#include <cstdlib>

#include "mergefile/fuzz/fuzz_check.h"
#include "mergefile/fuzz/yaml_strict_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tav::mergefile::fuzz;
  constexpr std::string_view kFormat = FUZZ_FORMAT;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string what = kFormat == "yamlstrict" ? YAMLStrictAgreement(text) : Check(std::string(kFormat), text);
  if (!what.empty()) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
  }
  return 0;
}
