// Digests of test data, to check what a program sent or stored.
#pragma once

#include <string>
#include <string_view>

namespace tav::testutil {

// The digest of data by an OpenSSL digest name (md5, sha1, sha256, sha512),
// as raw bytes; the test fails and it is empty for an unknown name.
std::string Digest(std::string_view algorithm, const std::string& data);

// The same in lower-case hex.
std::string HexDigest(std::string_view algorithm, const std::string& data);

}  // namespace tav::testutil
