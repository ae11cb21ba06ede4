/*
 * Feeds every file of each target's corpus directory to a caller-given check. Each nonempty answer
 * becomes a test failure that names the target and the file.
 */
#include "testutil/fuzzreplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tav::testutil {

void ReplayCorpora(const std::string& root, const std::vector<std::string>& targets, const FuzzCheck& check) {
  namespace fs = std::filesystem;
  for (const std::string& target : targets) {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code overload, a missing directory yields no entries. n then stays 0, and the
    // check below reports the target as having no files.
    for (const auto& e : fs::directory_iterator(fs::path(root) / target, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(check(target, data), "") << target << ": " << e.path().filename();
      ++n;
    }
    EXPECT_GT(n, 0u) << target << ": no corpus files in " << root;
  }
}

}  // namespace tav::testutil
