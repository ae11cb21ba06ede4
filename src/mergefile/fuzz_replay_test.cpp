// Replays the fuzzing corpora (fuzz/corpus/<driver>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include <string>

#include "mergefile/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::mergefile {
namespace {

TEST(FuzzReplayTest, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_MERGEFILE_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string format : {"ini", "npmrc", "json", "xml", "toml", "yaml"}) {
    auto files = testutil::CorpusFiles(root, format);
    EXPECT_FALSE(files.empty()) << format;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(format, f.Data), "") << format << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::mergefile
