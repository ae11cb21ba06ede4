/*
 * Compresses a buffer in memory into one gzip member with a single deflate call.
 */
#include "testutil/gzip.h"

#include <zlib.h>

namespace tav::testutil {

std::string Gzip(const std::string& data) {
  z_stream z{};
  // A window of 15 plus 16 makes zlib write a gzip header and trailer in place of its own wrapper.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The output is sized past deflateBound so that one Z_FINISH call finishes the stream; total_out
  // then trims it.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tav::testutil
