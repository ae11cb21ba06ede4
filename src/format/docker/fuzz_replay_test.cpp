// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include "format/docker/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::docker {
namespace {

TEST(FuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* target : {"manifest", "challenge", "link", "reference", "platform", "tarindex", "archive"}) {
    auto files = testutil::CorpusFiles(TAV_DOCKER_SOURCE_DIR "/fuzz/corpus", target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::docker
