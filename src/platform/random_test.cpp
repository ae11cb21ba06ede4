#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tav::platform {
namespace {

// Every draw has the length asked for and is new: a source that repeated
// itself (a fixed seed, a per-thread generator copied at fork) would give
// two files or two boundaries the same name.
TEST(RandomBytes, EachDrawIsNewAndOfTheLengthAsked) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto b = RandomBytes(16);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ASSERT_EQ(b->size(), 16u);
    EXPECT_TRUE(seen.insert(*b).second) << "a draw came twice";
  }
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A long draw, which the kernel may hand over in pieces.
  auto large = RandomBytes(1 << 20);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->size(), std::size_t{1} << 20);
  EXPECT_NE(large->substr(0, 64), large->substr(large->size() - 64));

  std::set<uint64_t> numbers;
  for (int i = 0; i < 200; ++i) {
    auto n = RandomUint64();
    ASSERT_TRUE(n.ok());
    numbers.insert(*n);
  }
  EXPECT_EQ(numbers.size(), 200u);
}

}  // namespace
}  // namespace tav::platform
