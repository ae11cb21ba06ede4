// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regress-* files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include "format/cargo/fuzz/fuzz_check.h"
#include "testutil/fuzzreplay.h"

namespace tav::cargo {
namespace {

TEST(CargoFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  testutil::ReplayCorpora(std::string(TAV_CARGO_SOURCE_DIR) + "/fuzz/corpus", {"manifest", "index", "semver", "crate"},
                          fuzz::Check);
}

}  // namespace
}  // namespace tav::cargo
