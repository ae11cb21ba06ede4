#include "cmdutil/confirm.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::cmdutil {
namespace {

struct Case {
  std::string input;
  bool confirmed;
};

TEST(AskYesNo, AnswersThatConfirm) {
  const Case cases[] = {
      {"y\n", true},  {"Y\n", true}, {" yes \n", true}, {"YES\r\n", true}, {"y", true},
      {"n\n", false}, {"\n", false}, {"yep\n", false},  {"no\n", false},
  };
  for (const auto& c : cases) {
    auto t = iostreams::IOStreams::Test(c.input);
    base::Error err = AskYesNo(*t.ios->In, *t.ios->ErrOut, "Delete repository \"libs\" on tavrin.example?");
    EXPECT_EQ(t.err->str(), "Delete repository \"libs\" on tavrin.example? [y/N]: ");
    if (c.confirmed) {
      EXPECT_FALSE(err) << c.input;
    } else {
      EXPECT_TRUE(base::Is(err, ErrNotConfirmed)) << c.input;
      EXPECT_EQ(errs::ExitCode(err), 1);
    }
  }
}

TEST(AskYesNo, EndedInputIsAUsageError) {
  auto t = iostreams::IOStreams::Test("");
  base::Error err = AskYesNo(*t.ios->In, *t.ios->ErrOut, "Go on?");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no answer to the confirmation: stdin ended; pass --yes to confirm");
  EXPECT_EQ(errs::ExitCode(err), 2);
}

TEST(AskYesNo, ReadsOneLineAndLeavesTheRest) {
  auto t = iostreams::IOStreams::Test("y\nsecond answer\n");
  EXPECT_FALSE(AskYesNo(*t.ios->In, *t.ios->ErrOut, "First?"));
  auto rest = t.ios->In->ReadLine();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second answer\n");
}

}  // namespace
}  // namespace tav::cmdutil
