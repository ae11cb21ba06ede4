// Replays the fuzzing corpora (fuzz/corpus/<target>/, grown by fuzz/run.sh,
// crashers kept as regression files) through the properties the fuzz
// targets check, and the pages further through the file choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "format/pypi/fuzz/fuzz_check.h"
#include "format/pypi/pypi.h"

namespace tav::pypi {
namespace {

namespace fs = std::filesystem;

TEST(PyPIFuzzReplay, EveryCorpusFileKeepsTheProperties) {
  fs::path root = fs::path(TAV_PYPI_SOURCE_DIR) / "fuzz" / "corpus";
  for (const char* target : {"page", "metadata", "version"}) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / target)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(fuzz::Check(target, data), "") << target << ": " << e.path().filename();
      if (std::string(target) == "page") {
        auto rs = releasesOf(parsePage(data, "https://r.example/repo/simple/demo/"), "demo");
        for (const std::string& type : {"", "wheel", "sdist"}) (void)choose(rs, "demo", "", "", type);
      }
      ++n;
    }
    EXPECT_GT(n, 0u) << target;
  }
}

}  // namespace
}  // namespace tav::pypi
