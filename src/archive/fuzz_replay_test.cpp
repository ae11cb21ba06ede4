// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include <string>

#include "archive/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::archive {
namespace {

TEST(ArchiveFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_ARCHIVE_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string target : {"gzip", "tarstream"}) {
    auto files = testutil::CorpusFiles(root, target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::archive
