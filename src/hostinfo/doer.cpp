/*
 * Reads up to max bytes from r in chunks of at most 16384; end of input ends early, other read
 * errors are returned.
 */
#include "hostinfo/doer.h"

#include <algorithm>

namespace tav::hostinfo {

base::Result<std::string> ReadPrefix(base::Reader& r, std::size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = r.Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return n.error();
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tav::hostinfo
