// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh
// from seeds that Ruby's Marshal.dump wrote, crashers kept as regress-*
// files) through the properties the fuzz targets check.
#include <gtest/gtest.h>

#include "format/ruby/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::ruby {
namespace {

TEST(RubyFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* target : {"marshal", "gzip", "compact"}) {
    auto files = testutil::CorpusFiles(TAV_RUBY_SOURCE_DIR "/fuzz/corpus", target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::ruby
