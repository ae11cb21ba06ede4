// The one source of random bytes: the kernel's cryptographic generator
// (getrandom). Everything that names a file, a form boundary or a sign-in
// state, and the jitter of retries, draws from it; a test that needs the
// same bytes twice injects them instead.
//
//   auto bytes = platform::RandomBytes(16);
//   if (!bytes.ok()) return bytes.error();   // "getrandom: <reason>"
//   std::string state = base::Hex(*bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tav::platform {

// n random bytes. Waits only while the kernel's generator is not yet seeded
// at boot.
base::Result<std::string> RandomBytes(std::size_t n);

// A random number from 0 to 2^64 - 1.
base::Result<uint64_t> RandomUint64();

}  // namespace tav::platform
