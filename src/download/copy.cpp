/*
 * Runs the copy loop of every file download. Each pass checks the context, reads one kCopyChunk
 * block, trims it to the cap, writes it, and only then hashes it, so the hash sees exactly the
 * bytes the file took. The loop ends with OverLimit once Size passes limit.
 */
#include "download/copy.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tav::download {

Copied CopyToFile(const base::Context& ctx, base::Reader& src, platform::File& dst, int64_t limit,
                  const std::function<void(std::string_view)>& hash) {
  Copied c;
  std::string buf(kCopyChunk, '\0');
  // The loop runs while Size ≤ limit. Example: limit 10 and one 1000-byte read: keep = min(1000,
  // 11) = 11, Size becomes 11 > 10, and the loop exits to OverLimit.
  while (limit < 0 || c.Size <= limit) {
    if (base::Error err = ctx.Err()) {
      c.ReadErr = err;
      return c;
    }
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) {
      // End of input is a normal finish: no error, and Size holds what was written.
      if (!base::Is(n.error(), base::ErrEOF)) c.ReadErr = n.error();
      return c;
    }
    std::size_t keep = *n;
    // Never more than the limit and one byte are kept.
    if (limit >= 0)
      keep = static_cast<std::size_t>(std::min<uint64_t>(keep, static_cast<uint64_t>(limit - c.Size) + 1));
    // An empty read writes nothing and loops again, checking ctx again before the next read.
    if (keep == 0) continue;
    std::string_view chunk(buf.data(), keep);
    if (base::Error err = dst.Write(chunk)) {
      c.WriteErr = err;
      return c;
    }
    // Hashing after a successful write means a failed write hashes nothing.
    if (hash) hash(chunk);
    c.Size += static_cast<int64_t>(keep);
  }
  c.OverLimit = true;
  return c;
}

}  // namespace tav::download
