// The fuzzing corpora of a package (fuzz/corpus/<target>/*, grown by the
// package's fuzz/run.sh, crashers kept as regress-* files), read for the
// replay tests that run them through the fuzz targets' properties.
//
//   for (const auto& f : testutil::CorpusFiles(dir / "fuzz" / "corpus", "version"))
//     EXPECT_EQ(fuzz::Check("version", f.Data), "") << f.Name;
#pragma once

#include <string>
#include <vector>

namespace tav::testutil {

struct CorpusFile {
  std::string Name;  // the file name
  std::string Data;
};

// The files of root/target in directory order; none when it cannot be read.
std::vector<CorpusFile> CorpusFiles(const std::string& root, const std::string& target);

}  // namespace tav::testutil
