/*
 * Tests Once: eight threads calling Get at once share a single run of the builder, and a Get from
 * inside its own builder stops on the debug assertion instead of waiting forever.
 */
#include "base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tav::base {
namespace {

TEST(Once, ConcurrentCallersShareOneBuild) {
  Once<int> once;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<int> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *once.Get([&]() -> Result<int> { return ++builds; }); });
  }
  for (auto& t : threads) t.join();
  // builds counts the builder's runs; a count of 1 means seven threads got the stored result.
  EXPECT_EQ(builds.load(), 1);
  for (int v : got) EXPECT_EQ(v, 1);
}

// Asking again from inside the builder would wait on itself forever; debug
// builds stop there instead.
TEST(OnceDeathTest, ReenteringFromTheBuilderIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the re-entry check is an assertion, compiled out of this build";
#endif
  // This test starts threads, so the death check uses the threadsafe style, which runs the
  // statement in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Once<int> once;
  EXPECT_DEBUG_DEATH((void)once.Get([&]() -> Result<int> { return *once.Get([]() -> Result<int> { return 1; }); }),
                     "re-entered from its own builder");
}

}  // namespace
}  // namespace tav::base
