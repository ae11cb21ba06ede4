// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "format/docker/fuzz/fuzz_check.h"

namespace tav::docker {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperties) {
  fs::path root = fs::path(TAV_DOCKER_SOURCE_DIR) / "fuzz" / "corpus";
  for (const char* target : {"manifest", "challenge", "link", "reference", "platform", "tarindex", "archive"}) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / target)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(fuzz::Check(target, data), "") << target << ": " << e.path().filename();
      ++n;
    }
    EXPECT_GT(n, 0u) << target;
  }
}

}  // namespace
}  // namespace tav::docker
