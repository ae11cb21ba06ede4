// Replays the fuzzing corpus (fuzz/corpus/, grown by fuzz/run.sh, crashers
// kept as regression files) through the properties the fuzz target checks.
#include <gtest/gtest.h>

#include "credhelper/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::credhelper {
namespace {

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperties) {
  auto files = testutil::CorpusFiles(TAV_CREDHELPER_SOURCE_DIR "/fuzz", "corpus");
  EXPECT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_EQ(fuzz::Check(f.Data), "") << f.Name;
}

}  // namespace
}  // namespace tav::credhelper
