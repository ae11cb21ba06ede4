// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check, and the pages further through the file choice.
#include <gtest/gtest.h>

#include <string>

#include "format/pypi/fuzz/fuzz_check.h"
#include "format/pypi/pypi.h"
#include "testutil/corpus.h"

namespace tav::pypi {
namespace {

TEST(PyPIFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  const std::string root = std::string(TAV_PYPI_SOURCE_DIR) + "/fuzz/corpus";
  for (const std::string target : {"page", "metadata", "version"}) {
    auto files = testutil::CorpusFiles(root, target);
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& f : files) {
      EXPECT_EQ(fuzz::Check(target, f.Data), "") << target << ": " << f.Name;
      if (target != "page") continue;
      auto rs = releasesOf(parsePage(f.Data, "https://r.example/repo/simple/demo/"), "demo");
      for (const std::string type : {"", "wheel", "sdist"}) (void)choose(rs, "demo", "", "", type);
    }
  }
}

}  // namespace
}  // namespace tav::pypi
