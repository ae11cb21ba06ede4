// Specs index files for the tests: Marshal bytes that Ruby writes, and gzip
// (the npm tests' writer).
#pragma once

#include <string>

#include "format/npm/tgz_test.h"

namespace tav::ruby::testing {

using npm::testing::Gzip;

// Ruby: Marshal.dump([["rack", Gem::Version.new("3.0.8"), "ruby"], ["rack", Gem::Version.new("3.1.0"), "java"]]).
// The second entry names the class and the E symbol through links.
inline const std::string kTwoRacks(
    "\x04\x08\x5b\x07"
    "\x5b\x08\x49\x22\x09rack\x06\x3a\x06\x45\x54\x55\x3a\x11Gem::Version\x5b\x06\x49\x22\x0a"
    "3.0.8\x06\x3b\x00\x54\x49\x22\x09ruby\x06\x3b\x00\x54"
    "\x5b\x08\x49\x22\x09rack\x06\x3b\x00\x54\x55\x3b\x06\x5b\x06\x49\x22\x0a"
    "3.1.0\x06\x3b\x00\x54\x49\x22\x09java\x06\x3b\x00\x54",
    99);

}  // namespace tav::ruby::testing
