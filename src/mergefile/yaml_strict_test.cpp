// The strict reader against libyaml: what it accepts, libyaml accepts and
// reads as the same tree; what it refuses goes to libyaml, whose verdict
// stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mergefile/driver.h"
#include "mergefile/fuzz/fuzz_check.h"
#include "mergefile/fuzz/yaml_strict_check.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;
using fuzz::YAMLStrictAgreement;
using yaml_internal::ReadLibyaml;
using yaml_internal::ReadStrict;

std::vector<std::string> CorpusTexts() {
  std::vector<std::string> out;
  fs::path src(TAV_MERGEFILE_SOURCE_DIR);
  for (const fs::path& dir : {src / "testdata" / "corpus" / "yaml", src / "fuzz" / "corpus" / "yaml",
                              src / "fuzz" / "corpus" / "yamlstrict"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

TEST(YAMLStrictReaderTest, CorpusReadsAsLibyamlReadsIt) {
  std::size_t accepted = 0;
  for (const std::string& text : CorpusTexts()) {
    EXPECT_EQ(YAMLStrictAgreement(text), "") << text;
    accepted += ReadStrict(text).has_value();
  }
  // Plain files are what the reader is for: a good part of the corpus is
  // read by it rather than left to libyaml.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace tav::mergefile
