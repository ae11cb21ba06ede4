// Builds small .tgz files for the tests: ustar entries, gzip on top.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/tar_test.h"
#include "testutil/gzip.h"

namespace tav::npm::testing {

inline std::string Tar(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, data] : entries) out += archive::tartest::Member(name, data);
  return out + archive::tartest::End();
}

using testutil::Gzip;

inline std::string Tgz(const std::vector<std::pair<std::string, std::string>>& entries) { return Gzip(Tar(entries)); }

}  // namespace tav::npm::testing
