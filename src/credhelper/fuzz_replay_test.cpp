// Replays the fuzzing corpus (fuzz/corpus/, grown by fuzz/run.sh, crashers
// kept as regression files) through the properties the fuzz target checks.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "credhelper/fuzz/fuzz_check.h"

namespace tav::credhelper {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperties) {
  // __FILE__ is relative to the build directory when the compiler was given
  // a relative path; ctest names that directory in TAV_BINARY_DIR.
  fs::path file = __FILE__;
  if (file.is_relative()) {
    const char* dir = std::getenv("TAV_BINARY_DIR");
    file = fs::path(dir ? dir : ".") / file;
  }
  fs::path root = file.parent_path() / "fuzz" / "corpus";
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(fuzz::Check(data), "") << e.path().filename();
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace tav::credhelper
