/*
 * Computes a digest through OpenSSL's EVP interface, looked up by algorithm name, and returns it
 * as raw bytes or, through base::Hex, as lower-case hex.
 */
#include "testutil/digest.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tav::testutil {

std::string Digest(std::string_view algorithm, const std::string& data) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  // An unknown name gives a null md. EXPECT_NE records the failure but does not return, so the
  // code below returns an empty string.
  EXPECT_NE(md, nullptr) << algorithm;
  if (md == nullptr) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest's size, for example 32 for sha256, and that size bounds the returned
  // string.
  EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(sum), len);
}

std::string HexDigest(std::string_view algorithm, const std::string& data) {
  return base::Hex(Digest(algorithm, data));
}

}  // namespace tav::testutil
