#include "testutil/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tav::testutil {
namespace {

// A program's measured peak is its own, not that of the larger test process
// that started it, and the program's exit code comes through.
TEST(Process, MeasuresTheProgramsOwnPeakMemory) {
  const std::string held(128 << 20, 'x');  // written, so resident
  auto small = testutil::Run({.argv = {"/bin/sh", "-c", "exit 3"}, .measure_peak = true});
  EXPECT_EQ(small.exit_code, 3);
  EXPECT_GT(small.peak_rss, 0);
  EXPECT_LT(small.peak_rss, int64_t{32} << 20) << "the test process holds " << held.size() << " bytes";

  auto large = testutil::Run(
      {.argv = {"/bin/sh", "-c", "x=$(head -c 33554432 /dev/zero | tr '\\0' x); echo ${#x}"}, .measure_peak = true});
  EXPECT_EQ(large.exit_code, 0) << large.err;
  EXPECT_EQ(large.out, "33554432\n");
  EXPECT_GT(large.peak_rss, int64_t{32} << 20);

  EXPECT_EQ(testutil::Run({.argv = {"/bin/sh", "-c", "exit 0"}}).peak_rss, 0) << "measured only when asked";
}

}  // namespace
}  // namespace tav::testutil
