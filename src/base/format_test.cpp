/*
 * Tests Quote, the verbs and flags of Sprintf, FormatFloat's short float form and Errorf's
 * wrapping of its first %w. Each table runs its cases in one loop and streams the input into the
 * failure message, so a failing case names itself.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace tav::base {
namespace {

// Has String() and no conversion to string_view, so FmtArg takes it as a Stringer and %v prints
// what String returns.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  Error err = Error::New("boom");
  EXPECT_EQ(Sprintf("%s=%d", "a", 42), "a=42");
  EXPECT_EQ(Sprintf("%q needs %d argument(s), got %d; run '%s --help'", "tav repo get", 1, 0, "tav repo get"),
            R"("tav repo get" needs 1 argument(s), got 0; run 'tav repo get --help')");
  EXPECT_EQ(Sprintf("%v|%v|%v", true, 1.5, err), "true|1.5|boom");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  // FmtArg keeps a duration as nanoseconds (here 1500000000), and %v prints it as "1.5s".
  EXPECT_EQ(Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(Sprintf("%x %X %x", 255, 255, "ab"), "ff FF 6162");
  // With %05d the zeros go after the sign, and the sign counts toward the width of 5: -42 becomes
  // -0042.
  EXPECT_EQ(Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A verb with no argument left prints %!d(MISSING) in place of a value, and the call still
  // returns a text.
  EXPECT_EQ(Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprintf("%.2f", 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%T", err), "*errors.errorString");
  // The largest uint64 takes FmtArg's unsigned constructor (kUint), so it prints in full and not
  // as a negative number.
  EXPECT_EQ(Sprintf("%d", uint64_t(18446744073709551615ull)), "18446744073709551615");
}

TEST(Sprintf, FloatsAsGoPrintsThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},       {100000, "100000"}, {1e6, "1e+06"},   {123456789, "1.23456789e+08"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"}, {0, "0"},
               {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(Errorf, WrapsTheFirstW) {
  Error cause = Error::New("no such file");
  Error err = Errorf("reading %s: %w", "hosts.yml", cause);
  EXPECT_EQ(err.Message(), "reading hosts.yml: no such file");
  EXPECT_TRUE(Is(err, cause));
  Error outer = Errorf("config: %w", err);
  // Is follows the cause through both wrapping layers, not only the one Errorf call made directly.
  EXPECT_TRUE(Is(outer, cause));
  EXPECT_EQ(outer.TypeName(), "*fmt.wrapError");
  // %v keeps the text only
  EXPECT_FALSE(Is(Errorf("x: %v", cause), cause));
  // With no %w there is no cause, so Unwrap gives an Error that tests false.
  EXPECT_FALSE(Errorf("plain").Unwrap());
}

}  // namespace
}  // namespace tav::base
