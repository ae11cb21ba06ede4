/*
 * Checks that secret::String prints as *** through Sprintf, a stream and MarshalText, even when
 * empty, while Reveal returns the exact bytes.
 */
#include "secrets/secret/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"

namespace tav::secret {
namespace {

TEST(SecretString, EveryPrintedFormIsMasked) {
  String s("tvn_very_secret_value");
  EXPECT_EQ(base::Sprintf("%s|%v|%q", s, s, s), R"(***|***|"***")");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "***");
  EXPECT_EQ(s.MarshalText(), "***");
}

TEST(SecretString, EmptyIsMaskedTooButTellsItself) {
  String empty;
  EXPECT_EQ(base::Sprintf("%v", empty), "***");
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(String("x").IsEmpty());
}

TEST(SecretString, RevealGivesTheExactBytes) {
  // Six bytes with an embedded NUL and 0xff; the length argument keeps the NUL inside.
  std::string raw("a\0b\xff c", 6);
  EXPECT_EQ(String(raw).Reveal(), raw);
}

}  // namespace
}  // namespace tav::secret
