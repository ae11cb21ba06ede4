/*
 * Reads each entry of root/target into a name and bytes pair, in the directory iterator's order.
 * The error_code overload turns a missing or unreadable directory into an empty list.
 */
#include "testutil/corpus.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tav::testutil {

std::vector<CorpusFile> CorpusFiles(const std::string& root, const std::string& target) {
  std::vector<CorpusFile> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / target, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  return out;
}

}  // namespace tav::testutil
