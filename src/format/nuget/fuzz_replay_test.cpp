// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include "format/nuget/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::nuget {
namespace {

TEST(NuGetFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* target : {"version", "nuspec", "index"}) {
    auto files = testutil::CorpusFiles(TAV_NUGET_SOURCE_DIR "/fuzz/corpus", target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::nuget
