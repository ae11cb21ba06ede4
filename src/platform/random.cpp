/*
 * Fills buffers from the kernel's getrandom, looping until every byte is written, and returns them
 * as a string or a 64-bit number.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tav::platform {

namespace {

base::Error Fill(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::getrandom(buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // A zero return would loop forever, so it fails with EIO; a negative one reports errno.
    if (k <= 0) return base::Errorf("getrandom: %s", std::strerror(k < 0 ? errno : EIO));
    got += static_cast<std::size_t>(k);
  }
  return {};
}

}  // namespace

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (base::Error err = Fill(out.data(), n)) return err;
  return out;
}

base::Result<uint64_t> RandomUint64() {
  uint64_t x = 0;
  if (base::Error err = Fill(reinterpret_cast<char*>(&x), sizeof x)) return err;
  return x;
}

}  // namespace tav::platform
