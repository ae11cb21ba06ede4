/*
 * Returns the rchar counter of /proc/self/io by scanning its key and value pairs, and fails the
 * test when that key is absent.
 */
#include "testutil/procio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tav::testutil {

uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io has no rchar";
  return 0;
}

}  // namespace tav::testutil
