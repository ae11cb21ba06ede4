// Replays the fuzzing corpora (fuzz/corpus/<kind>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "format/maven/fuzz/fuzz_check.h"

namespace tav::maven {
namespace {

namespace fs = std::filesystem;

TEST(MavenFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  fs::path root = fs::path(TAV_MAVEN_SOURCE_DIR) / "fuzz" / "corpus";
  for (const char* kind : {"metadata", "pom"}) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / kind)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(fuzz::Check(kind, data), "") << kind << ": " << e.path().filename();
      ++n;
    }
    EXPECT_GT(n, 0u) << kind;
  }
}

}  // namespace
}  // namespace tav::maven
