// Replays the fuzzing corpus (fuzz/corpus/, grown by fuzz/run.sh, crashers
// kept as regression files) through the property the fuzz target checks.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mcpserver/fuzz/fuzz_check.h"

namespace tav::mcpserver {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperty) {
  fs::path root = fs::path(__FILE__).parent_path() / "fuzz" / "corpus";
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
}  // namespace tav::mcpserver
