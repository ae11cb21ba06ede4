#include "iostreams/iostreams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "errs/errs.h"
#include "testutil/pty.h"
#include "testutil/tempdir.h"

namespace tav::iostreams {
namespace {

TEST(Redactor, MinimumLength) {
  Redactor r;
  r.Register("abcde");
  EXPECT_EQ(r.Redact("x abcde y"), "x abcde y");
  r.Register("abcdef");
  EXPECT_EQ(r.Redact("x abcdef y"), "x [REDACTED] y");
  r.Register("");
  EXPECT_EQ(r.Redact("plain"), "plain");
}

TEST(Redactor, EscapedForms) {
  Redactor r;
  const std::string secret = "pa ss/word";
  r.Register(secret);
  ASSERT_EQ(base::url::QueryEscape(secret), "pa+ss%2Fword");
  ASSERT_EQ(base::url::PathEscape(secret), "pa%20ss%2Fword");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"raw pa ss/word end", "raw [REDACTED] end"},
      {"?q=pa+ss%2Fword&x=1", "?q=[REDACTED]&x=1"},
      {"/p/pa%20ss%2Fword/", "/p/[REDACTED]/"},
      {"pa ss/wor", "pa ss/wor"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
}

TEST(Redactor, LongestWinsAtEachPosition) {
  Redactor r;
  r.Register("secret");
  r.Register("secret-and-more");
  EXPECT_EQ(r.Redact("a secret-and-more b secret c secret-and"), "a [REDACTED] b [REDACTED] c [REDACTED]-and");
  // Registration order does not matter.
  Redactor r2;
  r2.Register("secret-and-more");
  r2.Register("secret");
  EXPECT_EQ(r2.Redact("secret-and-more"), "[REDACTED]");
}

TEST(Redactor, LeftmostMatchWinsOverLongerLaterOne) {
  Redactor r;
  r.Register("aaabbb");
  r.Register("bbbcccddd");
  // The scan replaces at the leftmost position first; the tail that remains
  // is no longer a whole secret.
  EXPECT_EQ(r.Redact("aaabbbcccddd"), "[REDACTED]cccddd");
}

TEST(Redactor, OverlappingOccurrencesAndAdjacency) {
  Redactor r;
  r.Register("abcabc");
  EXPECT_EQ(r.Redact("abcabcabc"), "[REDACTED]abc");
  EXPECT_EQ(r.Redact("abcabcabcabc"), "[REDACTED][REDACTED]");
  EXPECT_EQ(r.Redact("ababcabc"), "ab[REDACTED]");
}

TEST(Redactor, BeforeRegistrationTextPassesUnchanged) {
  Redactor r;
  std::string text("binary\0data\xff\n", 13);
  EXPECT_EQ(r.Redact(text), text);
}

TEST(Redactor, DuplicateRegistrationKeepsWorking) {
  Redactor r;
  r.Register("tok_123456");
  r.Register("tok_123456");
  EXPECT_EQ(r.Redact("tok_123456"), "[REDACTED]");
}

// Random texts built from pieces of the secrets never show a secret after
// redaction.
TEST(Redactor, OutputNeverContainsASecret) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab/ %+2F0";
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Redactor r;
    std::vector<std::string> secrets;
    int count = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < count; ++k) {
      secrets.push_back(random_text(6 + rng() % 6));
      r.Register(secrets.back());
    }
    for (int t = 0; t < 20; ++t) {
      std::string text;
      int parts = static_cast<int>(rng() % 8);
      for (int p = 0; p < parts; ++p) {
        const std::string& s = secrets[rng() % secrets.size()];
        switch (rng() % 4) {
          case 0: text += s; break;
          case 1: text += base::url::QueryEscape(s); break;
          case 2: text += base::url::PathEscape(s); break;
          default: text += random_text(rng() % 10); break;
        }
      }
      std::string out = r.Redact(text);
      for (const auto& s : secrets) {
        // The replacement itself cannot contain a secret made of this
        // alphabet, so any occurrence is a leak.
        EXPECT_EQ(out.find(s), std::string::npos) << "secret " << s << " in " << out << " from " << text;
      }
    }
  }
}

TEST(Redactor, ConcurrentRegisterAndWrite) {
  auto r = std::make_shared<Redactor>();
  auto sink = std::make_shared<base::StringWriter>();
  RedactingWriter w(r, sink);
  constexpr int kSecrets = 200;
  std::atomic<int> registered{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kSecrets; ++i) {
      r->Register("secret-" + std::to_string(1000 + i));
      registered.store(i + 1);
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Only secrets known to be registered before this write are checked.
        int known = registered.load();
        std::string line = "t" + std::to_string(t) + " ";
        if (known > 0) line += "secret-" + std::to_string(1000 + (i % known));
        line += "\n";
        std::string out = r->Redact(line);
        if (known > 0) {
          EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
        }
        ASSERT_FALSE(w.Write(line));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r->Redact("secret-1199 secret-1000"), "[REDACTED] [REDACTED]");
}

// The search for the bytes that start a secret goes through long text in
// blocks: a secret is found at every place, the first and the last bytes of
// the text and both sides of a block edge included, and near-misses made of
// its first bytes are left alone, whether one byte, a few or many bytes
// start the registered forms.
TEST(Redactor, FindsSecretsAtEveryPlaceInLongText) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string filler;  // near-misses: first bytes and short prefixes
  };
  const Case cases[] = {
      {"one first byte", {"hunter22"}, "h hu hunt"},
      {"a few first bytes", {"alpha-1", "bravo-2", "charlie"}, "a b c al br"},
      // A space is escaped first, so the escaped forms start with + and %.
      {"escaped first byte", {" spaced"}, "+ % %2 s"},
      {"many first bytes", {"alpha-1", "bravo-2", "charlie", "delta-4", "echo-55", "foxtrot"}, "a b c d e f"},
  };
  for (const Case& c : cases) {
    Redactor r;
    for (const auto& s : c.secrets) r.Register(s);
    // Text without a first byte is passed over a block at a time.
    for (const std::string& filler : {c.filler, std::string("xyz. ")}) {
      for (const auto& secret : c.secrets) {
        for (const std::string& form : {secret, base::url::QueryEscape(secret), base::url::PathEscape(secret)}) {
          for (std::size_t before = 0; before <= 40; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
              std::string head, tail;
              for (std::size_t k = 0; k < before; ++k) head.push_back(filler[k % filler.size()]);
              for (std::size_t k = 0; k < after; ++k) tail.push_back(filler[(k + 3) % filler.size()]);
              EXPECT_EQ(r.Redact(head + form + tail), head + "[REDACTED]" + tail)
                  << c.name << ": " << form << " after " << before << " bytes of " << filler;
              EXPECT_EQ(r.Redact(head + tail), head + tail) << c.name;
            }
          }
        }
      }
    }
  }
}

TEST(RedactingWriter, EachWriteRedactedAsOneText) {
  auto set = IOStreams::Test();
  set.ios->Redactor->Register("hunter22");
  ASSERT_FALSE(set.ios->Out->Write("token hunter22\n"));
  ASSERT_FALSE(set.ios->ErrOut->Write("note: hunter22\n"));
  EXPECT_EQ(set.out->str(), "token [REDACTED]\n");
  EXPECT_EQ(set.err->str(), "note: [REDACTED]\n");
  // A secret split across two writes is not caught: callers write whole messages.
  ASSERT_FALSE(set.ios->Out->Write("hunt"));
  ASSERT_FALSE(set.ios->Out->Write("er22\n"));
  EXPECT_EQ(set.out->str(), "token [REDACTED]\nhunter22\n");
}

TEST(Redactor, RedactIntoTellsWhetherAnythingWasReplaced) {
  Redactor r;
  std::string out = "kept";
  EXPECT_FALSE(r.RedactInto("hunter22 before registration", out));
  EXPECT_EQ(out, "kept");
  r.Register("hunter22");
  EXPECT_FALSE(r.RedactInto("nothing secret here", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(r.RedactInto("a hunter22 b hunter2", out));
  EXPECT_EQ(out, "a [REDACTED] b hunter2");
  // A second call starts from an empty result.
  EXPECT_TRUE(r.RedactInto("hunter22", out));
  EXPECT_EQ(out, "[REDACTED]");
}

TEST(RedactingWriter, TextWithoutSecretsPassesUnchanged) {
  auto set = IOStreams::Test();
  ASSERT_FALSE(set.ios->Out->Write("before hunter22\n"));
  set.ios->Redactor->Register("hunter22");
  ASSERT_FALSE(set.ios->Out->Write("plain row\n"));
  ASSERT_FALSE(set.ios->Out->Write("hunter22\n"));
  EXPECT_EQ(set.out->str(), "before hunter22\nplain row\n[REDACTED]\n");
}

TEST(RedactingWriter, WriteFailureIsReturned) {
  class Failing : public base::Writer {
   public:
    base::Error Write(std::string_view) override { return base::Error::New("disk full"); }
  };
  RedactingWriter w(std::make_shared<Redactor>(), std::make_shared<Failing>());
  EXPECT_EQ(w.Write("x").Message(), "disk full");
}

TEST(IOStreams, RawOutIsNeverRedacted) {
  auto set = IOStreams::Test();
  set.ios->Redactor->Register("s3cr3t-value");
  ASSERT_FALSE(set.ios->RawOut()->Write("s3cr3t-value\n"));
  ASSERT_FALSE(set.ios->Out->Write("s3cr3t-value\n"));
  EXPECT_EQ(set.raw->str(), "s3cr3t-value\n");
  // Standard output shows both writes in order.
  EXPECT_EQ(set.out->str(), "s3cr3t-value\n[REDACTED]\n");
  EXPECT_EQ(set.ios->Redact("s3cr3t-value"), "[REDACTED]");
}

TEST(IOStreams, TerminalFactsFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool cursor;
    bool color_on_tty;
  } cases[] = {
      {{{"TERM", "xterm-256color"}}, true, true},
      {{}, false, true},
      {{{"TERM", ""}}, false, true},
      {{{"TERM", "dumb"}}, false, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, true},
  };
  for (const auto& c : cases) {
    auto ios = IOStreams::System([&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(ios->TermSupportsCursor(), c.cursor);
    // Colour needs standard error on a terminal; pretend it is one.
    ios->SetTTY(false, false, true);
    EXPECT_EQ(ios->ErrColorEnabled(), c.color_on_tty);
    ios->SetNoColor(true);
    EXPECT_FALSE(ios->ErrColorEnabled());
  }
}

TEST(IOStreams, TerminalWidthOnlyForATerminal) {
  auto set = IOStreams::Test();
  set.ios->SetTermWidth([] { return 132; });
  EXPECT_EQ(set.ios->TerminalWidth(), 0);
  set.ios->SetTTY(false, true, false);
  EXPECT_EQ(set.ios->TerminalWidth(), 132);
  set.ios->SetTermWidth([] { return -1; });
  EXPECT_EQ(set.ios->TerminalWidth(), 0);
}

TEST(IOStreams, PromptRules) {
  auto set = IOStreams::Test();
  EXPECT_FALSE(set.ios->CanPrompt());
  base::Error err = set.ios->RequirePrompt("the password", "--password-stdin");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind<errs::UsageError>(err));
  EXPECT_EQ(err.Message(),
            "the password is required but prompting is disabled (--no-input or stdin is not a terminal); pass "
            "--password-stdin");
  set.ios->SetTTY(true, false, false);
  EXPECT_TRUE(set.ios->CanPrompt());
  EXPECT_FALSE(set.ios->RequirePrompt("x", "y"));
  set.ios->SetNoInput(true);
  EXPECT_FALSE(set.ios->CanPrompt());
}

TEST(Input, LinesAndReadsShareOneBuffer) {
  auto set = IOStreams::Test("yes\nsecond line\nrest");
  auto line = set.ios->In->ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "yes\n");
  char buf[7];
  auto n = set.ios->In->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "second ");
  EXPECT_EQ(*set.ios->In->ReadLine(), "line\n");
  EXPECT_EQ(*set.ios->In->ReadLine(), "rest");
  auto end = set.ios->In->ReadLine();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
  EXPECT_EQ(set.ios->In->Fd(), -1);
}

TEST(Input, LongLinesAcrossBufferRefills) {
  std::string longline(10000, 'x');
  auto set = IOStreams::Test(longline + "\nnext\n");
  EXPECT_EQ(*set.ios->In->ReadLine(), longline + "\n");
  EXPECT_EQ(*set.ios->In->ReadLine(), "next\n");
}

// A line is taken up to its cap, counted without its line feed, also when
// it spans several refills of the buffer; one byte more is refused.
TEST(Input, ALineOverItsCapIsRefused) {
  const std::size_t cap = 10000;
  struct Case {
    std::string name, input;
    bool taken;
  } cases[] = {
      {"at the cap", std::string(cap, 'x') + "\nnext\n", true},
      {"at the cap, at the end", std::string(cap, 'x'), true},
      {"over the cap", std::string(cap + 1, 'x') + "\n", false},
      {"over the cap, at the end", std::string(cap + 1, 'x'), false},
  };
  for (const auto& c : cases) {
    auto set = IOStreams::Test(c.input);
    auto line = set.ios->In->ReadLine(cap);
    EXPECT_EQ(line.ok(), c.taken) << c.name;
    if (!c.taken) {
      EXPECT_TRUE(base::Is(line.error(), ErrLineTooLong)) << c.name;
    } else {
      EXPECT_EQ(line->substr(0, cap), std::string(cap, 'x')) << c.name;
    }
  }
  auto set = IOStreams::Test("short\n");
  EXPECT_EQ(*set.ios->In->ReadLine(5), "short\n");
}

TEST(Input, EmptyInputEndsAtOnce) {
  auto set = IOStreams::Test("");
  auto line = set.ios->In->ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(base::Is(line.error(), base::ErrEOF));
}

// Runs fn with the process's standard output on fd.
template <class Fn>
void WithStdout(int fd, Fn fn) {
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  dup2(fd, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

std::string NoEnv(const std::string&) { return {}; }

// A read under a context hands out what a line read left in the buffer
// first, and ends at once, with the context's error, once it has ended.
TEST(InputWhile, BufferedBytesFirstThenTheEnd) {
  auto set = IOStreams::Test("first\nrest");
  EXPECT_EQ(*set.ios->In->ReadLine(), "first\n");
  InputWhile live(base::Context(), set.ios->In);
  auto all = base::ReadAll(live, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "rest");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  InputWhile ended(ctx, IOStreams::Test("unread").ios->In);
  char buf[8];
  auto n = ended.Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
}

// Runs fn with the process's standard input on fd.
template <class Fn>
void WithStdin(int fd, Fn fn) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  dup2(fd, 0);
  fn();
  dup2(saved, 0);
  close(saved);
}

// Standard input as a pipe: an interrupt ends a read that waits for a pipe
// which sends nothing, and wins over the end of the input that comes with
// it (Ctrl-C ends the pipe's writer too); without one, the bytes and the
// end are read as they are.
TEST(InputWhile, AnInterruptEndsTheReadOfAPipe) {
  struct Case {
    std::string name, sent;
    bool writer_ends, interrupted;
  } cases[] = {
      {"nothing sent, the pipe stays open", "", false, true},
      {"sent and ended, interrupted as well", "tok\n", true, true},
      {"sent and ended", "tok\n", true, false},
      {"nothing sent, ended", "", true, false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.writer_ends) close(fds[1]);
    WithStdin(fds[0], [&] {
      auto [ctx, cancel] = base::WithCancel(base::Context());
      // With the writer gone, the interrupt comes first; else while the read waits.
      if (c.interrupted && c.writer_ends) cancel();
      std::thread interrupt([&, cancel = cancel] {
        if (c.interrupted) cancel();
      });
      InputWhile in(ctx, IOStreams::System(NoEnv)->In);
      auto all = base::ReadAll(in, 100);
      interrupt.join();
      if (c.interrupted) {
        ASSERT_FALSE(all.ok()) << c.name;
        EXPECT_TRUE(base::Is(all.error(), base::ErrCanceled)) << c.name;
      } else {
        ASSERT_TRUE(all.ok()) << c.name;
        EXPECT_EQ(*all, c.sent) << c.name;
      }
    });
    close(fds[0]);
    if (!c.writer_ends) close(fds[1]);
  }
}

TEST(System, StdoutRedirectedToAFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("out.txt");
  std::FILE* file = std::fopen(path.c_str(), "we");
  ASSERT_NE(file, nullptr);
  WithStdout(fileno(file), [] {
    auto ios = IOStreams::System(NoEnv);
    EXPECT_FALSE(ios->IsStdoutTTY());
    EXPECT_EQ(ios->TerminalWidth(), 0);
    ios->Redactor->Register("hunter2-secret");
    EXPECT_FALSE(ios->Out->Write("out hunter2-secret\n"));
    EXPECT_FALSE(ios->RawOut()->Write("raw hunter2-secret\n"));
  });
  std::fclose(file);
  EXPECT_EQ(dir.Read("out.txt"), "out [REDACTED]\nraw hunter2-secret\n");
}

TEST(System, StdoutOnATerminal) {
  testutil::Pty pty(91, 30);
  ASSERT_GE(pty.slave(), 0);
  WithStdout(pty.slave(), [&] {
    auto ios = IOStreams::System(NoEnv);
    EXPECT_TRUE(ios->IsStdoutTTY());
    EXPECT_EQ(ios->TerminalWidth(), 91);
    // The width is read when asked; the terminal facts were read once.
    pty.Resize(100, 30);
    EXPECT_EQ(ios->TerminalWidth(), 100);
    EXPECT_FALSE(ios->Out->Write("hello\n"));
  });
  EXPECT_NE(pty.ReadUntil("hello", std::chrono::seconds(10)).find("hello"), std::string::npos);
}

TEST(System, OneStandardInputForTheProcess) {
  auto a = IOStreams::System(NoEnv);
  auto b = IOStreams::System(NoEnv);
  EXPECT_EQ(a->In, b->In);
  EXPECT_EQ(a->In->Fd(), 0);
  EXPECT_NE(a->Redactor, b->Redactor);
}

}  // namespace
}  // namespace tav::iostreams
