// Copying an answer body into a file while hashing it, with a cap: the one
// loop of every download that lands in a file (package files and the
// release archive of the self-update).
//
//   platform::Hash sha("sha256");
//   auto c = download::CopyToFile(ctx, *resp.Body, file, cap, [&](std::string_view b) { sha.Write(b); });
//   if (c.WriteErr) ...   // the file could not take the bytes
//   if (c.ReadErr) ...    // the body broke off, or ctx ended
//   if (c.OverLimit) ...  // more than cap bytes came
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/files.h"

namespace tav::download {

// What one copy did. At most one of WriteErr, ReadErr and OverLimit is set.
struct Copied {
  int64_t Size = 0;        // bytes written to the file (and hashed)
  bool OverLimit = false;  // more than the limit came; limit + 1 bytes were written
  base::Error ReadErr;     // src failed (its end is no failure), or ctx ended
  base::Error WriteErr;    // the file failed
};

// The size of the blocks read from src.
inline constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

// Reads src to its end into dst in blocks of kCopyChunk, checking ctx
// before every read, and hands every block written to hash (when set).
// Stops at the first failure, or once more than limit bytes came (limit
// negative: no cap): then exactly limit + 1 bytes were written, so that the
// caller can tell "larger than" without holding more. dst is left open.
Copied CopyToFile(const base::Context& ctx, base::Reader& src, platform::File& dst, int64_t limit,
                  const std::function<void(std::string_view)>& hash);

}  // namespace tav::download
