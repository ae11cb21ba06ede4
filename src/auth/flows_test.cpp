/*
 * Tests how Choose picks among sign-in flows, how WithTokenFlow reads a token from standard input,
 * and how the prompter reads answers. flowSet puts a browser, a paste and a password flow on one
 * test stream set, so terminal flags and the web URL reach all three and any notice from Choose
 * lands in the captured error buffer. The WithToken tests feed standard input through
 * IOStreams::Test and record every value handed to Register. The prompter tests check that the
 * prompt goes to the error buffer and that EOF and interrupts end a read.
 */
#include "auth/flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/callback.h"
#include "errs/errs.h"
#include "selector/selector.h"

namespace tav::auth {
namespace {

using ::testing::HasSubstr;

// One stream set for all three flows, so a single SetTTY call and a single error buffer cover
// every flow.
struct flowSet {
  iostreams::IOStreams::TestSet t = iostreams::IOStreams::Test();
  CallbackFlow browser;
  PasteFlow paste;
  PasswordFlow password;
  // terminal sets all three TTY flags at once; the password flow gets no Backend or Register,
  // since these tests only ask for its name and availability.
  flowSet(bool terminal, std::string web, bool no_browser) {
    t.ios->SetTTY(terminal, terminal, terminal);
    browser.IOS = paste.IOS = password.IOS = t.ios;
    browser.WebURL = paste.WebURL = web;
    browser.NoBrowser = no_browser;
    // A plain context, so nothing interrupts these prompts.
    paste.Prompt = password.Prompt = NewPrompter(base::Context(), t.ios);
  }
  // The order is the preference order Choose walks: browser first, password last.
  std::vector<Flow*> all() { return {&browser, &paste, &password}; }
};

TEST(Choose, PicksTheFirstAvailableFlowAndSaysWhy) {
  struct Case {
    std::string name;
    bool terminal;
    std::string web;
    bool no_browser;
    std::string want;
    std::string notice;
  };
  // With no web URL both browser and paste are unavailable, yet the notice names only the browser
  // flow, the first one skipped; with --no-browser the skip is silent.
  const Case cases[] = {
      {"terminal and web URL", true, "https://h", false, "browser callback", ""},
      {"--no-browser", true, "https://h", true, "paste", ""},
      {"no terminal", false, "https://h", false, "paste",
       "The browser callback sign-in is not available (there is no terminal to sign in from, or --no-input was "
       "given), so tav uses the paste flow.\n"},
      {"no web URL", true, "", false, "password",
       "The browser callback sign-in is not available (the profile has no web URL), so tav uses the password "
       "flow.\n"},
  };
  for (const auto& c : cases) {
    flowSet s(c.terminal, c.web, c.no_browser);
    // The notice goes to the captured error stream, so s.t.err holds exactly what Choose wrote.
    auto f = Choose(s.t.ios->ErrOut.get(), s.all());
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ((*f)->Name(), c.want) << c.name;
    EXPECT_EQ(s.t.err->str(), c.notice) << c.name;
  }
  // An empty list is an internal error, and a null writer is accepted.
  std::vector<Flow*> none;
  EXPECT_EQ(Choose(nullptr, none).error().Message(), "internal error: no sign-in flow is available");
}

// Without a terminal Choose settles on paste, and paste then cannot prompt, so Obtain fails with a
// usage error (exit code 2) that names the other ways to pass the token.
TEST(Choose, PasteWithoutATerminalNamesTheAccessToken) {
  flowSet s(false, "https://h", false);
  auto f = Choose(s.t.ios->ErrOut.get(), s.all());
  ASSERT_TRUE(f.ok());
  auto cred = (*f)->Obtain(base::Context());
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(cred.error().Message(),
            "the access token is required but prompting is disabled (--no-input or stdin is not a terminal); pass the "
            "token on stdin (--with-token) or TAVRIN_TOKEN");
  EXPECT_EQ(errs::ExitCode(cred.error()), 2);
}

// Leading blank lines and surrounding blanks are trimmed and later lines are ignored; a missing
// final newline is fine; exactly kMaxStdinToken (65536) bytes pass while 65537 fail; input of only
// blank lines, including "\r\n", counts as empty.
TEST(WithToken, ReadsTheFirstNonBlankLine) {
  struct Case {
    std::string name, input, token, error;
  };
  const Case cases[] = {
      {"plain", "tok-123\n", "tok-123", ""},
      {"blanks around", "\n  \n  tok-456 \t\n\nignored\n", "tok-456", ""},
      {"no line end", "tok-789", "tok-789", ""},
      {"exactly 64 KiB", std::string(65536, 'a'), std::string(65536, 'a'), ""},
      {"64 KiB and one", std::string(65537, 'a'), "",
       "the token on stdin is larger than 65536 bytes; pipe only the token"},
      {"empty", "", "", "stdin is empty; pipe the access token to --with-token"},
      {"blank lines only", "\n \r\n\t\n", "", "stdin is empty; pipe the access token to --with-token"},
  };
  for (const auto& c : cases) {
    auto t = iostreams::IOStreams::Test(c.input);
    std::vector<std::string> registered;
    WithTokenFlow flow;
    flow.IOS = t.ios;
    // Collects every registered value, so the test can require exactly one call with the token on
    // success and none on failure.
    flow.Register = [&](std::string_view s) { registered.emplace_back(s); };
    auto cred = flow.Obtain(base::Context());
    if (c.error.empty()) {
      ASSERT_TRUE(cred.ok()) << c.name << ": " << cred.error().Message();
      EXPECT_EQ(cred->Token.Reveal(), c.token) << c.name;
      EXPECT_EQ(cred->Kind, "pat");
      EXPECT_EQ(registered, std::vector<std::string>{c.token}) << c.name;
    } else {
      ASSERT_FALSE(cred.ok()) << c.name;
      EXPECT_EQ(cred.error().Message(), c.error) << c.name;
      EXPECT_EQ(errs::ExitCode(cred.error()), 2) << c.name;
      EXPECT_TRUE(registered.empty());
    }
  }
}

// Setting only the first TTY flag is enough for the refusal, and the message names stdin.
TEST(WithToken, RefusesATerminal) {
  auto t = iostreams::IOStreams::Test("tok\n");
  t.ios->SetTTY(true, false, false);
  WithTokenFlow flow;
  flow.IOS = t.ios;
  auto cred = flow.Obtain(base::Context());
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(cred.error().Message(),
            "--with-token reads the token from stdin, but stdin is a terminal; pipe the token in instead");
}

// An interrupt that came before the token was read (while the server was
// asked something) is reported as the interrupt, not as a failed read of
// stdin, even with the token waiting there; nothing is registered.
TEST(WithToken, AnInterruptBeforeTheReadIsNoReadFailure) {
  // The interrupt exits with 1, unlike the usage errors of the cases above, which exit with 2.
  auto t = iostreams::IOStreams::Test("tok-123\n");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  std::vector<std::string> registered;
  WithTokenFlow flow;
  flow.IOS = t.ios;
  flow.Register = [&](std::string_view s) { registered.emplace_back(s); };
  auto cred = flow.Obtain(ctx);
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(cred.error().Message(), "context canceled");
  EXPECT_TRUE(base::Is(cred.error(), base::ErrCanceled));
  EXPECT_EQ(errs::ExitCode(cred.error()), 1);
  EXPECT_TRUE(registered.empty());
}

// "  yes" has no line end yet is read and trimmed to "yes"; the next read hits EOF and reports it.
TEST(Prompter, ReadLine) {
  auto t = iostreams::IOStreams::Test("  yes");
  auto p = NewPrompter(base::Context(), t.ios);
  auto a = p->ReadLine("Go? ");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "yes");
  EXPECT_EQ(t.err->str(), "Go? ");
  auto eof = p->ReadLine("Again? ");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().Message(), "reading the answer: EOF");
}

// The context is cancelled before the prompter is made, so ReadSecret ends with ErrCancelled
// although an answer is already waiting on stdin.
TEST(Prompter, AnInterruptCancels) {
  auto t = iostreams::IOStreams::Test("late answer\n");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto a = NewPrompter(ctx, t.ios)->ReadSecret("Password: ");
  EXPECT_TRUE(base::Is(a.error(), selector::ErrCancelled));
}

}  // namespace
}  // namespace tav::auth
