// What this process has read so far, as the kernel counts it: a test that a
// file or archive is refused unread, or read once, compares two counts.
//
//   uint64_t before = testutil::BytesRead();
//   Open(archive);
//   EXPECT_LT(testutil::BytesRead() - before, 1u << 20);
#pragma once

#include <cstdint>

namespace tav::testutil {

// The bytes passed to read(2) and its kin ("rchar" of /proc/self/io), from
// files and pipes alike; a test failure and 0 when the count is missing.
uint64_t BytesRead();

}  // namespace tav::testutil
