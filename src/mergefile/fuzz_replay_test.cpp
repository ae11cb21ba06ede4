// Replays the fuzzing corpora (fuzz/corpus/<driver>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mergefile/fuzz/fuzz_check.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplayTest, EveryCorpusFileKeepsTheProperties) {
  fs::path root = fs::path(TAV_MERGEFILE_SOURCE_DIR) / "fuzz" / "corpus";
  for (const char* format : {"ini", "npmrc", "json", "xml", "toml", "yaml"}) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / format)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(fuzz::Check(format, data), "") << format << ": " << e.path().filename();
      ++n;
    }
    EXPECT_GT(n, 0u) << format;
  }
}

}  // namespace
}  // namespace tav::mergefile
