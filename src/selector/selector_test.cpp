/*
 * Exercises the selector through rigs that replace its collaborators: lineRig feeds scripted
 * answers to line mode, keyRig and fakeTerminal feed key bytes to the arrow-key menu, and decode
 * drives KeyReader with reads cut to a chosen size. silentTerminal blocks its read until Exit is
 * called, so a real signal sent from a second thread can show that the terminal is restored before
 * the exit code is taken. A pseudo-terminal checks that OpenTerminal really enters and leaves raw
 * mode. Pipe-backed and throwing inputs check that ReadLine gives ErrCancelled or an internal
 * error without taking a later line.
 */
#include "selector/selector.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/signals.h"
#include "testutil/pty.h"

namespace tav::selector {
namespace {

// Two options with default 0, so an empty answer or a bare Enter gives index 0 in the tests; the
// title starts with "How would you", which several tests search the output for.
Question signIn() {
  return {"How would you like to sign in to h?",
          {{"Sign in with a web browser", {"browser", "web"}}, {"Enter an access token", {"enter", "paste", "token"}}},
          0};
}

// A selector in line mode whose answers come from a list; end of the list is
// the end of input.
struct lineRig {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::deque<std::string> answers;
  std::vector<std::string> prompts;
  Selector sel() {
    Selector s;
    s.Out = out;
    // Records every prompt so tests can count attempts; once the queue is empty it returns a
    // wrapped ErrEOF, which Select hands back as its error instead of counting it as a wrong
    // answer.
    s.ReadLine = [this](const std::string& prompt) -> base::Result<std::string> {
      prompts.push_back(prompt);
      if (answers.empty()) return base::Errorf("reading the answer: %w", base::ErrEOF);
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    return s;
  }
};

TEST(SelectLine, PrintsTheListOnceAndAsksWithTheNumbers) {
  lineRig rig;
  // An empty answer takes the default, index 0, which the list marks "(default)" and the prompt
  // shows as [1] because the list numbers from 1.
  rig.answers = {""};
  auto [index, err] = rig.sel().Select(signIn());
  EXPECT_FALSE(err);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(rig.out->str(),
            "How would you like to sign in to h?\n  1. Sign in with a web browser (default)\n  2. Enter an access "
            "token\n");
  EXPECT_EQ(rig.prompts, std::vector<std::string>{"Choose 1 or 2 [1]: "});
}

TEST(SelectLine, PromptOfNineOptionsListsAllNumbers) {
  // Default 3 appears as [4] in the prompt; all nine numbers are spelled out with "or" before the
  // last, and the answer "9" picks index 8.
  Question q{"Pick", {}, 3};
  for (int i = 0; i < 9; ++i) q.Options.push_back({"o" + std::to_string(i), {}});
  lineRig rig;
  rig.answers = {"9"};
  auto [index, err] = rig.sel().Select(q);
  EXPECT_FALSE(err);
  EXPECT_EQ(index, 8);
  EXPECT_EQ(rig.prompts[0], "Choose 1, 2, 3, 4, 5, 6, 7, 8 or 9 [4]: ");
}

TEST(SelectLine, AnswersThatPick) {
  struct Case {
    std::string answer;
    int want;
  };
  // Matching trims blanks and ignores case, so "  PASTE " picks option 1 and "BROWSER" picks 0; a
  // tab alone gives 0, the default of signIn.
  const Case cases[] = {{"2", 1}, {"  PASTE ", 1}, {"Token", 1}, {"web", 0}, {"1", 0}, {"\t", 0}, {"BROWSER", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MatchAnswer(signIn(), c.answer), c.want) << c.answer;
  }
  // Numbers outside 1 to 2, and words that only begin with an answer such as "tokens", match
  // nothing and give -1.
  EXPECT_EQ(MatchAnswer(signIn(), "3"), -1);
  EXPECT_EQ(MatchAnswer(signIn(), "0"), -1);
  EXPECT_EQ(MatchAnswer(signIn(), "tokens"), -1);
}

TEST(SelectLine, ThreeWrongAnswersGiveNoValidAnswer) {
  lineRig rig;
  // Four answers are queued but only three prompts happen, so the fourth ("2"), which would match,
  // is never read; the error still comes with the default index 0.
  rig.answers = {"3", "maybe", "x", "2"};
  auto [index, err] = rig.sel().Select(signIn());
  EXPECT_TRUE(base::Is(err, ErrNoValidAnswer));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(rig.prompts.size(), 3u);
  std::string out = rig.out->str();
  // find and rfind agree only when the title appears once, so a wrong answer re-prompts without
  // printing the list again.
  EXPECT_EQ(out.find("How would you"), out.rfind("How would you"));  // the list once
  EXPECT_NE(out.find("\"3\" is not one of the choices.\n"), std::string::npos);
  EXPECT_NE(out.find("\"maybe\" is not one of the choices.\n"), std::string::npos);
}

TEST(SelectLine, WrongThenRightAnswerPicks) {
  lineRig rig;
  rig.answers = {"3", "token"};
  auto [index, err] = rig.sel().Select(signIn());
  EXPECT_FALSE(err);
  EXPECT_EQ(index, 1);
}

TEST(SelectLine, EndOfInputIsTheReadersError) {
  lineRig rig;
  // No answers are queued: the first read fails with EOF, and that is the error returned, not
  // ErrNoValidAnswer, together with the default index.
  auto [index, err] = rig.sel().Select(signIn());
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
  EXPECT_FALSE(base::Is(err, ErrNoValidAnswer));
  EXPECT_EQ(index, 0);
}

TEST(Select, BadQuestionsAreInternalErrors) {
  Question one{"t", {{"a", {}}}, 0};
  EXPECT_EQ(CheckQuestion(one).Message(), "internal error: a selection needs 2 to 9 options, got 1");
  Question ten{"t", std::vector<Option>(10, Option{"a", {}}), 0};
  EXPECT_EQ(CheckQuestion(ten).Message(), "internal error: a selection needs 2 to 9 options, got 10");
  Question bad = signIn();
  bad.Default = 2;
  // 2 is one past the last index of signIn's two options, so it is rejected as a default.
  EXPECT_EQ(CheckQuestion(bad).Message(), "internal error: default 2 is not an option");
}

// Runs a KeyReader over bytes, handing out at most chunk bytes per read so an escape sequence can
// be split across reads; keys are collected until Next fails, which the EOF at the end of bytes
// ensures.
std::vector<std::pair<Key, int>> decode(const std::string& bytes, std::size_t chunk = 32) {
  std::size_t pos = 0;
  KeyReader keys([&](char* buf, std::size_t n) -> base::Result<std::size_t> {
    if (pos >= bytes.size()) return base::ErrEOF;
    std::size_t k = std::min({n, chunk, bytes.size() - pos});
    std::copy(bytes.begin() + pos, bytes.begin() + pos + k, buf);
    pos += k;
    return k;
  });
  std::vector<std::pair<Key, int>> out;
  for (;;) {
    auto k = keys.Next();
    if (!k.ok()) return out;
    out.push_back(*k);
  }
}

TEST(KeyReader, DecodesKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<Key, int>> want;
  };
  // "0xq" yields nothing: 0 is outside 1 to 9, and x and q are no keys. An ESC followed by a plain
  // key drops the escape and still decodes the key.
  const Case cases[] = {
      {"\x1b[A", {{Key::kUp, 0}}},
      {"\x1bOB", {{Key::kDown, 0}}},
      {"kj", {{Key::kUp, 0}, {Key::kDown, 0}}},
      {"\r\n", {{Key::kEnter, 0}, {Key::kEnter, 0}}},
      {"\x03", {{Key::kCancel, 0}}},
      {"\x04", {{Key::kCancel, 0}}},
      {"5", {{Key::kDigit, 5}}},
      {"0xq", {}},
      {"\x1b[1;5A", {{Key::kUp, 0}}},  // parameters skipped
      {"\x1b[C\x1b[D", {}},            // right and left ignored
      {"\x1bk", {{Key::kUp, 0}}},      // escape then a plain key
  };
  for (const auto& c : cases) {
    // Each case runs twice, whole and one byte per read, so the decoder must keep a partial
    // sequence in its state across reads; StripControl keeps the failure message printable.
    EXPECT_EQ(decode(c.bytes), c.want) << base::StripControl(c.bytes);
    EXPECT_EQ(decode(c.bytes, 1), c.want) << "byte by byte: " << base::StripControl(c.bytes);
  }
}

TEST(KeyReader, ReadOfNothingIsAnError) {
  // A read that returns zero bytes must end Next with an error rather than loop waiting for more.
  KeyReader keys([](char*, std::size_t) -> base::Result<std::size_t> { return std::size_t{0}; });
  EXPECT_FALSE(keys.Next().ok());
}

// A terminal fed from a string of key bytes.
class fakeTerminal : public Terminal {
 public:
  // Serves keys_ in pieces as large as the caller asks, then EOF; MakeRaw sets raw and returns a
  // restorer that clears it and counts restores, so tests can check the mode came back exactly
  // once.
  fakeTerminal(std::string keys, int width, int height) : keys_(std::move(keys)), width_(width), height_(height) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= keys_.size()) return base::ErrEOF;
    std::size_t k = std::min(n, keys_.size() - pos_);
    std::copy(keys_.begin() + pos_, keys_.begin() + pos_ + k, buf);
    pos_ += k;
    return k;
  }
  base::Result<std::function<void()>> MakeRaw() override {
    raw = true;
    return std::function<void()>([this] {
      raw = false;
      ++restores;
    });
  }
  base::Result<Size> GetSize() override { return Size{width_, height_}; }
  bool raw = false;
  int restores = 0;

 private:
  std::string keys_;
  std::size_t pos_ = 0;
  int width_, height_;
};

struct keyRig {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::shared_ptr<fakeTerminal> term;
  bool line_used = false;
  Selector sel(std::string keys, int width = 80, int height = 24, bool color = false) {
    term = std::make_shared<fakeTerminal>(std::move(keys), width, height);
    Selector s;
    s.Out = out;
    s.CanSelect = true;
    s.Color = color;
    auto t = term;
    // Open hands out the very fakeTerminal the rig keeps, so raw and restores can be inspected
    // after Select.
    s.Open = [t]() -> base::Result<std::shared_ptr<Terminal>> { return std::shared_ptr<Terminal>(t); };
    // Answers "2" and flags its use, so a fall back to line mode shows up as index 1 with
    // line_used set.
    s.ReadLine = [this](const std::string&) -> base::Result<std::string> {
      line_used = true;
      return std::string("2");
    };
    return s;
  }
};

TEST(SelectKeys, MovesWrapsAndChooses) {
  struct Case {
    std::string keys;
    int want;
  };
  // With three options and default 0, up from the first wraps to index 2 and three downs wrap back
  // to 0; a digit chooses at once without Enter, while "5" is beyond the options and ignored, so
  // the down and Enter after it pick 1.
  const Case cases[] = {
      {"\r", 0}, {"\x1b[A\r", 2}, {"k\r", 2}, {"jj\r", 2}, {"jjj\r", 0}, {"2", 1}, {"5\x1b[B\r", 1}, {"3", 2},
  };
  Question q{"Pick one", {{"a", {}}, {"b", {}}, {"c", {}}}, 0};
  for (const auto& c : cases) {
    keyRig rig;
    auto [index, err] = rig.sel(c.keys).Select(q);
    EXPECT_FALSE(err) << base::StripControl(c.keys);
    EXPECT_EQ(index, c.want) << base::StripControl(c.keys);
    // After every choice the terminal is out of raw mode, restored exactly once, and line mode was
    // never used.
    EXPECT_FALSE(rig.term->raw);
    EXPECT_EQ(rig.term->restores, 1);
    EXPECT_FALSE(rig.line_used);
    std::string out = rig.out->str();
    // The cursor is hidden while the menu shows and shown again at the end.
    EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(out.rfind("\x1b[?25h"), std::string::npos);
    // The finished menu leaves the title followed by the chosen label on one line.
    EXPECT_NE(out.find("Pick one " + q.Options[c.want].Label + "\r\n"), std::string::npos);
  }
}

TEST(SelectKeys, CancelAndEndOfInputGiveCancelled) {
  // Ctrl+C, Ctrl+D, and running out of keys before Enter ("j" then EOF) all end as ErrCancelled
  // with the default index, and the terminal is still restored once.
  for (std::string keys : {"\x03", "\x04", "j"}) {
    keyRig rig;
    auto [index, err] = rig.sel(keys).Select(signIn());
    EXPECT_TRUE(base::Is(err, ErrCancelled)) << base::StripControl(keys);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(rig.term->restores, 1);
  }
}

TEST(SelectKeys, SmallTerminalFallsBackToLineMode) {
  struct Case {
    int width, height;
  };
  // A width below 30 or a height below 5 skips the menu: the terminal is never made raw (no
  // restores) and the line reader's "2" decides, giving index 1.
  for (const auto& c : {Case{29, 24}, Case{80, 4}}) {
    keyRig rig;
    auto [index, err] = rig.sel("\r", c.width, c.height).Select(signIn());
    EXPECT_FALSE(err);
    EXPECT_TRUE(rig.line_used) << c.width << "x" << c.height;
    EXPECT_EQ(index, 1);
    EXPECT_EQ(rig.term->restores, 0);
  }
  keyRig ok;
  // 30 by 5 is just large enough for the menu, so Enter picks the default without touching the
  // line reader.
  auto [index, err] = ok.sel("\r", 30, 5).Select(signIn());
  EXPECT_FALSE(ok.line_used);
  EXPECT_EQ(index, 0);
}

TEST(SelectKeys, OnlyTheMarkedLineIsBoldWithColour) {
  keyRig plain;
  plain.sel("\r").Select(signIn());
  EXPECT_EQ(plain.out->str().find("\x1b[1m"), std::string::npos);
  keyRig colour;
  colour.sel("\r", 80, 24, true).Select(signIn());
  std::string out = colour.out->str();
  // With Color only the marked line, prefixed "> " and carrying "(default)", is wrapped in bold
  // and reset; the unmarked line starts without bold.
  EXPECT_NE(out.find("\x1b[1m> 1. Sign in with a web browser (default)\x1b[0m"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[1m  2."), std::string::npos);
}

// A terminal on which nobody types: a read waits until the process "ends".
class silentTerminal : public Terminal {
 public:
  // Marks reading and wakes WaitReading, then blocks until Exit sets ended and reports EOF, so the
  // signal can be sent only once the menu is waiting for a key.
  base::Result<std::size_t> Read(char*, std::size_t) override {
    std::unique_lock<std::mutex> lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ended; });
    return base::ErrEOF;
  }
  void WaitReading() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  base::Result<std::function<void()>> MakeRaw() override {
    return std::function<void()>([this] {
      std::lock_guard<std::mutex> lock(mu);
      ++restores;
    });
  }
  base::Result<Size> GetSize() override { return Size{80, 24}; }

  // What Exit does here: remembers the code and whether the terminal had
  // its mode back by then, and lets the read go.
  void Exit(int code) {
    std::lock_guard<std::mutex> lock(mu);
    exit_code = code;
    // restores == 1 at the moment of Exit shows the selector gave the terminal its mode back
    // before calling Exit, not after.
    restored_before_exit = restores == 1;
    ended = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  bool ended = false;
  int restores = 0;
  int exit_code = -1;
  bool restored_before_exit = false;
};

// A signal while the menu waits for a key gives the terminal its mode back
// and ends the process as the signal would: 128 plus its number.
TEST(SelectKeys, ASignalEndsTheProcessWithItsNumber) {
  struct Case {
    int sig, want;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // A context ended by the termination signals; stop is called once Select has returned and the
    // signaller has joined.
    auto [ctx, stop] = platform::NotifyTermination(base::Context());
    auto term = std::make_shared<silentTerminal>();
    Selector s;
    s.Out = std::make_shared<base::StringWriter>();
    s.CanSelect = true;
    s.Open = [term]() -> base::Result<std::shared_ptr<Terminal>> { return std::shared_ptr<Terminal>(term); };
    s.Ctx = ctx;
    s.Exit = [term](int code) { term->Exit(code); };
    // Waiting for the read first means the signal interrupts the wait for a key rather than the
    // menu's setup.
    std::thread signaller([&] {
      term->WaitReading();
      kill(getpid(), c.sig);
    });
    // Select returns once Exit has let the blocked read go; this Exit does not end the process, so
    // the cancelled error and the recorded code can be checked.
    auto [index, err] = s.Select(signIn());
    signaller.join();
    stop();
    EXPECT_TRUE(base::Is(err, ErrCancelled));
    EXPECT_EQ(term->exit_code, c.want);
    EXPECT_TRUE(term->restored_before_exit);
  }
}

TEST(SignalExitCode, NoSignalIs130) {
  // A SignalError carrying SIGTERM gives 143; a context cancelled without a signal and an empty
  // error both give 130.
  EXPECT_EQ(SignalExitCode(base::Error(std::make_shared<platform::SignalError>(SIGTERM))), 143);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(SignalExitCode(ctx.Err()), 130);
  EXPECT_EQ(SignalExitCode(base::Error()), 130);
}

// The terminal of OpenTerminal, with keys typed on it once it reads raw
// keys: typed earlier, the line discipline would have turned Enter into a
// line feed.
class typedOnceRaw : public Terminal {
 public:
  // Writes the keys to the pty master only after the real MakeRaw succeeded, so Enter arrives as a
  // carriage return; a short write fails the test but the restorer is still returned.
  typedOnceRaw(std::shared_ptr<Terminal> real, int master, std::string keys)
      : real_(std::move(real)), master_(master), keys_(std::move(keys)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return real_->Read(buf, n); }
  base::Result<std::function<void()>> MakeRaw() override {
    auto restore = real_->MakeRaw();
    if (restore.ok() && ::write(master_, keys_.data(), keys_.size()) != static_cast<ssize_t>(keys_.size())) {
      ADD_FAILURE() << "typing on the terminal";
    }
    return restore;
  }
  base::Result<Size> GetSize() override { return real_->GetSize(); }

 private:
  std::shared_ptr<Terminal> real_;
  int master_;
  std::string keys_;
};

TEST(SelectKeys, OnARealTerminalKeysAreReadRawAndTheModeComesBack) {
  testutil::Pty pty(80, 24);
  struct termios before {};
  // The slave's mode before the question, compared with its mode afterwards to prove raw mode was
  // undone.
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  auto out = std::make_shared<base::StringWriter>();
  Selector s;
  s.Out = out;
  s.CanSelect = true;
  s.Open = [&]() -> base::Result<std::shared_ptr<Terminal>> {
    auto term = OpenTerminal(pty.slave());
    if (!term.ok()) return term.error();
    // Down then Enter on signIn's two options picks index 1.
    return std::shared_ptr<Terminal>(std::make_shared<typedOnceRaw>(*term, pty.master(), "\x1b[B\r"));
  };
  bool line_used = false;
  s.ReadLine = [&](const std::string&) -> base::Result<std::string> {
    line_used = true;
    // Fails with EOF if reached, so any fall back to line mode would also surface as an error.
    return base::ErrEOF;
  };
  auto [index, err] = s.Select(signIn());
  EXPECT_FALSE(err);
  EXPECT_FALSE(line_used);
  EXPECT_EQ(index, 1);
  EXPECT_NE(out->str().find("How would you like to sign in to h? Enter an access token\r\n"), std::string::npos);
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  // The local and input mode flags must match the values saved before Select.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);

  // Off a terminal there are no arrow keys.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe end is not a terminal, so OpenTerminal refuses it with ErrNoArrowKeys.
  EXPECT_TRUE(base::Is(OpenTerminal(fds[0]).error(), ErrNoArrowKeys));
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadLine, AnInterruptEndsTheWaitAndNoLaterLineIsTaken) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto t = iostreams::IOStreams::Test();
  // An input over the pipe, buffered like the process's standard input.
  class pipeInput : public iostreams::Input {
   public:
    explicit pipeInput(int fd) : fd_(fd) {}
    base::Result<std::size_t> Read(char*, std::size_t) override { return base::ErrEOF; }
    // Reads one byte at a time until a newline, blocking while the pipe is empty, and gives EOF
    // only when nothing was read.
    base::Result<std::string> ReadLine(std::size_t) override {
      std::string line;
      char c;
      while (::read(fd_, &c, 1) == 1) {
        line += c;
        if (c == '\n') return line;
      }
      return line.empty() ? base::Result<std::string>(base::ErrEOF) : line;
    }
    int Fd() const override { return fd_; }

   private:
    int fd_;
  };
  auto in = std::make_shared<pipeInput>(fds[0]);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // cancel runs on another thread while ReadLine waits on an empty pipe; ReadLine must return
  // ErrCancelled instead of waiting for input.
  std::thread interrupt([&] { cancel(); });
  auto line = ReadLine(ctx, in);
  interrupt.join();
  EXPECT_TRUE(base::Is(line.error(), ErrCancelled));
  // Typed after the interrupt: never an answer to that question.
  ASSERT_EQ(write(fds[1], "y\n", 2), 2);
  // The context is already cancelled, so this call is cancelled too and the "y" written after the
  // interrupt is never taken as an answer.
  EXPECT_TRUE(base::Is(ReadLine(ctx, in).error(), ErrCancelled));
  close(fds[1]);
}

TEST(ReadLine, GivesTheLine) {
  auto t = iostreams::IOStreams::Test("yes");
  auto line = ReadLine(base::Context(), t.ios->In);
  ASSERT_TRUE(line.ok());
  // The line comes back as the input holds it, with no trimming.
  EXPECT_EQ(*line, "yes");
}

// The line is read on a thread of its own: what the input throws there is
// the prompt's error, and the next prompt reads as usual.
TEST(ReadLine, AnInputThatThrowsIsThePromptsError) {
  class throwingInput : public iostreams::Input {
   public:
    base::Result<std::size_t> Read(char*, std::size_t) override { return base::ErrEOF; }
    // Throws on the first call only, so a single failed read must not break the next prompt.
    base::Result<std::string> ReadLine(std::size_t) override {
      if (calls_++ == 0) throw std::runtime_error("the terminal broke");
      return std::string("y\n");
    }
    int Fd() const override { return -1; }

   private:
    int calls_ = 0;
  };
  auto in = std::make_shared<throwingInput>();
  auto line = ReadLine(base::Context(), in);
  ASSERT_FALSE(line.ok());
  // The exception's text comes back as an internal error instead of escaping the reading thread.
  EXPECT_EQ(line.error().Message(), "internal error: the terminal broke");
  line = ReadLine(base::Context(), in);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, "y\n");
}

}  // namespace
}  // namespace tav::selector
