// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include <string>

#include "format/helm/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::helm {
namespace {

TEST(HelmFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_HELM_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string target : {"chartyaml", "index", "filename"}) {
    auto files = testutil::CorpusFiles(root, target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::helm
