// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include <string>

#include "testutil/corpus.h"
#include "yamldoc/fuzz/fuzz_check.h"

namespace tav::yamldoc {
namespace {

TEST(YamldocFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_YAMLDOC_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string target : {"reader", "writer"}) {
    auto files = testutil::CorpusFiles(root, target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::yamldoc
