// Specs index files for the tests: Marshal bytes that Ruby writes, and gzip.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tav::ruby::testing {

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
