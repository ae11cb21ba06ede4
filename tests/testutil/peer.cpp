#include "testutil/peer.h"

#include <cstdlib>
#include <string_view>

namespace tav::testutil {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

::testing::TestPartResult::Type PeerMissingResult() {
  return InCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace tav::testutil
