// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include "format/cargo/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::cargo {
namespace {

TEST(CargoFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* target : {"manifest", "index", "semver", "crate"}) {
    auto files = testutil::CorpusFiles(std::string(TAV_CARGO_SOURCE_DIR) + "/fuzz/corpus", target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::cargo
