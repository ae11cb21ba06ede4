// Replays the fuzzing corpora (fuzz/corpus/<kind>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check.
#include <gtest/gtest.h>

#include "format/maven/fuzz/fuzz_check.h"
#include "testutil/corpus.h"

namespace tav::maven {
namespace {

TEST(MavenFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  for (const char* kind : {"metadata", "pom"}) {
    auto files = testutil::CorpusFiles(TAV_MAVEN_SOURCE_DIR "/fuzz/corpus", kind);
    EXPECT_FALSE(files.empty()) << kind;
    for (const auto& f : files) EXPECT_EQ(fuzz::Check(kind, f.Data), "") << kind << ": " << f.Name;
  }
}

}  // namespace
}  // namespace tav::maven
