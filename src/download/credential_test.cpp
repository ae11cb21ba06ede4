/*
 * Checks that each scheme name yields its header, that unknown or differently cased names fail
 * with the usage message, and that the forms listed for masking follow the credential's scheme.
 */
#include "download/credential.h"

#include <gtest/gtest.h>

namespace tav::download {
namespace {

TEST(Credential, HeaderPerScheme) {
  Credential c{"tavrin", secret::String("tok")};
  // The expected base64 of user, colon and secret, which the Basic case below prefixes with "Basic
  // ".
  EXPECT_EQ(c.BasicSecret(), "dGF2cmluOnRvaw==");
  struct Case {
    std::string scheme, want;
  } cases[] = {{"basic", "Basic dGF2cmluOnRvaw=="}, {"bearer", "Bearer tok"}, {"raw", "tok"}};
  for (const auto& k : cases) {
    auto h = c.Header(k.scheme);
    ASSERT_TRUE(h.ok()) << k.scheme;
    EXPECT_EQ(*h, k.want) << k.scheme;
  }
  // Matching is exact, so "Bearer" in capitals and the empty string are rejected just like
  // "digest".
  for (const std::string bad : {"Bearer", "", "digest"}) {
    auto h = c.Header(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().Message(), "unknown authentication scheme \"" + bad + "\"; use basic, bearer or raw");
  }
}

// The forms registered with the redactor are those a request may carry: a
// download answers whichever scheme the host asks for, a push sends Basic.
TEST(Credential, SecretsFollowTheScheme) {
  // Without a secret nothing is listed, whatever the scheme.
  EXPECT_TRUE((Credential{"tavrin", secret::String("")}).Secrets().empty());
  EXPECT_TRUE((Credential{"tavrin", secret::String(""), "basic"}).Secrets().empty());
  struct Case {
    std::string scheme;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"tok", "dGF2cmluOnRvaw==", "Basic dGF2cmluOnRvaw==", "Bearer tok"}},
      {"basic", {"tok", "dGF2cmluOnRvaw==", "Basic dGF2cmluOnRvaw=="}},
      {"bearer", {"tok", "dGF2cmluOnRvaw==", "Bearer tok"}},
      {"raw", {"tok", "dGF2cmluOnRvaw=="}},
  };
  // An empty scheme lists both header forms because a download answers whichever challenge the
  // host sends. "raw" lists only the secret and its base64 pair.
  for (const auto& k : cases) {
    EXPECT_EQ((Credential{"tavrin", secret::String("tok"), k.scheme}).Secrets(), k.want) << k.scheme;
  }
}

}  // namespace
}  // namespace tav::download
