// Replays the fuzzing corpora through the properties the fuzz targets check.
#include <gtest/gtest.h>

#include "format/gomodule/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::gomodule {
namespace {

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* target : {"version", "modpath", "entry", "gomod"}) {
    auto files = testutil::CorpusFiles(TAV_GOMODULE_SOURCE_DIR "/fuzz/corpus", target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::gomodule
