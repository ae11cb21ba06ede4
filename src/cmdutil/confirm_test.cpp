#include "cmdutil/confirm.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/io.h"
#include "errs/errs.h"
#include "iostreams/iostreams.h"
#include "selector/selector.h"
#include "testutil/hookinput.h"

namespace tav::cmdutil {
namespace {

struct Case {
  std::string input;
  bool confirmed;
};

// The paragraph reads as one: its reason and the confirmation sentence run
// on in the same lines, each filled as far as 88 columns allow.
TEST(ConfirmationHelp, OneParagraphFilledToItsWidth) {
  const std::string sentence =
      "tav asks for confirmation on a terminal; in a script pass --yes. With --no-input or\n"
      "without a terminal, and no --yes, the command exits 2 and ";
  EXPECT_EQ(ConfirmationHelp("deletes nothing"), sentence + "deletes nothing.");
  EXPECT_EQ(ConfirmationHelp("changes nothing", "The user gets access to the repository, so"),
            "The user gets access to the repository, so tav asks for confirmation on a terminal; in a\n"
            "script pass --yes. With --no-input or without a terminal, and no --yes, the command\n"
            "exits 2 and changes nothing.");
  // A word longer than a line stands alone on its line, never cut.
  const std::string word(100, 'w');
  EXPECT_EQ(ConfirmationHelp("changes nothing", word + " so").rfind(word + "\nso tav asks", 0), 0u);
}

TEST(AskYesNo, AnswersThatConfirm) {
  const Case cases[] = {
      {"y\n", true},  {"Y\n", true}, {" yes \n", true}, {"YES\r\n", true}, {"y", true},
      {"n\n", false}, {"\n", false}, {"yep\n", false},  {"no\n", false},
  };
  for (const auto& c : cases) {
    auto t = iostreams::IOStreams::Test(c.input);
    base::Error err =
        AskYesNo(base::Context(), t.ios->In, *t.ios->ErrOut, "Delete repository \"libs\" on tavrin.example?");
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
  base::Error err = AskYesNo(base::Context(), t.ios->In, *t.ios->ErrOut, "Go on?");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no answer to the confirmation: stdin ended; pass --yes to confirm");
  EXPECT_EQ(errs::ExitCode(err), 2);
}

TEST(AskYesNo, ReadsOneLineAndLeavesTheRest) {
  auto t = iostreams::IOStreams::Test("y\nsecond answer\n");
  EXPECT_FALSE(AskYesNo(base::Context(), t.ios->In, *t.ios->ErrOut, "First?"));
  auto rest = t.ios->In->ReadLine();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second answer\n");
}

TEST(AskYesNo, AnInterruptEndsTheQuestionAndNoAnswerIsTaken) {
  // Before the question: nothing is asked and nothing read.
  {
    auto t = iostreams::IOStreams::Test("y\n");
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    EXPECT_TRUE(base::Is(AskYesNo(ctx, t.ios->In, *t.ios->ErrOut, "Go on?"), selector::ErrCancelled));
    EXPECT_EQ(t.err->str(), "");
    auto rest = t.ios->In->ReadLine();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "y\n");
  }
  // While it waits: the "y" that comes with the interrupt is no answer, and
  // the next output starts on a new line.
  {
    auto out = std::make_shared<base::StringWriter>();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto in = std::make_shared<testutil::HookInput>("y\n", [cancel = cancel] { cancel(); });
    EXPECT_TRUE(base::Is(AskYesNo(ctx, in, *out, "Go on?"), selector::ErrCancelled));
    EXPECT_EQ(out->str(), "Go on? [y/N]: \n");
  }
}

}  // namespace
}  // namespace tav::cmdutil
