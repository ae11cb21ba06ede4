// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz targets
// check.
#include <gtest/gtest.h>

#include <string>

#include "json/fuzz/page_check_test.h"
#include "testutil/corpus.h"

namespace tav::json {
namespace {

TEST(JsonFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_JSON_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string target : {"page", "time", "write"}) {
    auto files = testutil::CorpusFiles(root, target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::json
