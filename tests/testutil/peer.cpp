/*
 * Decides from the CI variable whether a missing peer is a skip or a failure, and looks for
 * installed programs in fixed system directories.
 */
#include "testutil/peer.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tav::testutil {

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only the exact string true counts, so CI=1 or CI=TRUE gives a skip.
  return ci != nullptr && std::string_view(ci) == "true";
}

::testing::TestPartResult::Type PeerMissingResult() {
  return InCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

std::string InstalledProgram(const std::string& name) {
  // PATH is not consulted; the first listed directory holding a file this process can execute
  // wins.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace tav::testutil
