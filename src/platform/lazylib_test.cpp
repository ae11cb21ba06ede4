#include "platform/lazylib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace tav::platform {
namespace {

TEST(LazyLibrary, FailuresAreErrorsAndLeaveNoFunction) {
  static const char* const kZlib[] = {"zlibVersion", "tav_no_such_function"};
  static const char* const kOne[] = {"zlibVersion"};
  struct Case {
    const char* soname;
    const char* const* names;
    std::size_t count;
    std::string error;  // the start of the error, or empty for success
  } cases[] = {
      {"libtav-no-such-library.so.1", kOne, 1, "cannot load the library libtav-no-such-library.so.1: "},
      {"libz.so.1", kZlib, 2, "the library libz.so.1 lacks the function tav_no_such_function"},
      {"libz.so.1", kOne, 1, ""},
  };
  for (const auto& c : cases) {
    LazyLibrary lib(c.soname, c.names, c.count);
    base::Error err = lib.Load();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // zlibVersion is entry 0 of the names in the success case, so Function(0) is cast to its
      // signature.
      auto version = reinterpret_cast<const char* (*)()>(lib.Function(0));
      ASSERT_NE(version, nullptr);
      EXPECT_NE(std::string(version()), "");
      // An index equal to the count is past the table, so the answer is nullptr even after a
      // successful load.
      EXPECT_EQ(lib.Function(c.count), nullptr);
      continue;
    }
    ASSERT_TRUE(err) << c.soname;
    // rfind with position 0 is a prefix test; the missing-library message ends with dlerror's
    // text, which varies.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    // For the kZlib case this includes zlibVersion, which libz has: one missing name fails the
    // whole table.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(lib.Function(i), nullptr) << c.soname << " " << i;
    // The first result is kept.
    EXPECT_EQ(lib.Load().Message(), err.Message());
  }
}

// Returning size * n tells curl every byte was taken; any other count stops the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A file:// transfer through the stubs passes an argument of every type
// range of curl_easy_setopt and reads information back.
TEST(LazyCurl, ForwardsEveryArgumentType) {
  ASSERT_FALSE(LoadCurl());
  char path[] = "/tmp/tav-lazycurl-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "0123456789";
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  std::string url = std::string("file://") + path;
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);                  // a pointer
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                      // a long
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);           // a function
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);                  // a pointer
  // A resume offset of 4 skips "0123", so the body read back is "456789".
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);  // an offset
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_PRIVATE, &marker), CURLE_OK);                  // a pointer
  // A number in the blob range that curl does not know must come back as CURLE_UNKNOWN_OPTION
  // through the stub.
  EXPECT_EQ(curl_easy_setopt(curl, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 20000), 0L), CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  EXPECT_EQ(body, "456789");
  void* priv = nullptr;
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_PRIVATE, &priv), CURLE_OK);
  EXPECT_EQ(priv, &marker);
  char* effective = nullptr;
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(std::string(effective ? effective : ""), url);
  curl_easy_cleanup(curl);
  std::remove(path);
}

}  // namespace
}  // namespace tav::platform
