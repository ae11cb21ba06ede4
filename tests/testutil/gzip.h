// gzip of bytes in memory, for fixtures (compressed tars, layers).
#pragma once

#include <string>

namespace tav::testutil {

// One gzip member holding data, at the fastest level.
std::string Gzip(const std::string& data);

}  // namespace tav::testutil
