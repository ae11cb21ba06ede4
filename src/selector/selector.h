// Asking the user to pick one of a few options on the terminal, and reading
// answers that an interrupt can end.
//
//   auto sel = selector::New(ios, [&](const std::string& p) { return prompter.ReadLine(p); });
//   auto [index, err] = sel.Select({.Title = "How would you like to sign in?",
//                                   .Options = {{"Sign in with a web browser", {"browser", "web"}},
//                                               {"Enter an access token", {"enter", "paste", "token"}}}});
//
// On a terminal that allows it the options are a small menu moved with the
// arrow keys (or j and k) and chosen with Enter or a digit; elsewhere a
// numbered list and a typed answer, with up to three attempts.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "iostreams/iostreams.h"

namespace tav::selector {

// "cancelled": the user ended a prompt or a choice (interrupt, terminate,
// Ctrl+C or Ctrl+D, or the end of input at a secret prompt).
extern const base::Error& ErrCancelled;
// "no valid answer": three answers in line mode matched nothing.
extern const base::Error& ErrNoValidAnswer;
// "arrow-key selection is not available here".
extern const base::Error& ErrNoArrowKeys;

struct Option {
  std::string Label;
  std::vector<std::string> Answers;  // words that pick it in line mode, without regard to case
};

struct Question {
  std::string Title;
  std::vector<Option> Options;  // 2 to 9
  int Default = 0;
};

using LineReader = std::function<base::Result<std::string>(const std::string& prompt)>;

// The terminal in raw key mode.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Switches to raw input; the function given back restores the earlier mode.
  virtual base::Result<std::function<void()>> MakeRaw() = 0;
  struct Size {
    int Width = 0, Height = 0;
  };
  virtual base::Result<Size> GetSize() = 0;
};

struct Selector {
  std::shared_ptr<base::Writer> Out;  // menu, list and prompts: standard error
  LineReader ReadLine;
  bool CanSelect = false;  // arrow-key mode allowed
  bool Color = false;      // the marked line may be bold
  // Opens the terminal for key input; ErrNoArrowKeys when there is none.
  std::function<base::Result<std::shared_ptr<Terminal>>()> Open;
  // Ends the arrow-key mode when the context ends (a signal): the terminal
  // is restored and Exit is called with SignalExitCode of its error.
  base::Context Ctx;
  std::function<void(int)> Exit;

  // The index chosen, and an error; the default index goes with an error.
  std::pair<int, base::Error> Select(const Question& q) const;
};

// A selector over the streams: arrow keys when prompting is possible,
// standard error is a terminal and TERM allows cursor movement; colour when
// standard error is a terminal and colour is not switched off. ctx ends the
// question when it is cancelled (the interrupt).
Selector New(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios, LineReader read_line);

// One line of input that the context can cut short: the line (without
// trimming), the input's error (iostreams::ErrLineTooLong past max bytes),
// or ErrCancelled when ctx ended first. A read that was cut short is left to
// finish on its own and its line is dropped, so no later answer is taken for
// this question.
base::Result<std::string> ReadLine(const base::Context& ctx, const std::shared_ptr<iostreams::Input>& in,
                                   std::size_t max = std::numeric_limits<std::size_t>::max());

// Whether an answer to a yes/no question agrees: "y" or "yes" in any case,
// blanks around it trimmed. Every other answer, the empty one included, is
// no.
bool IsYes(std::string_view answer);

// ---- internals, exposed for the tests beside the code ----

enum class Key { kNone, kUp, kDown, kEnter, kCancel, kDigit };

// Decodes raw key bytes: arrows (ESC [ A/B, ESC O A/B), j and k, Enter,
// Ctrl+C and Ctrl+D, digits 1 to 9; everything else is skipped.
class KeyReader {
 public:
  explicit KeyReader(std::function<base::Result<std::size_t>(char*, std::size_t)> read) : read_(std::move(read)) {}
  // The next key (and its digit); a read failure or a read of nothing is the error.
  base::Result<std::pair<Key, int>> Next();

 private:
  enum class State { kPlain, kEscape, kSequence };
  std::function<base::Result<std::size_t>(char*, std::size_t)> read_;
  char buf_[32];
  std::size_t pos_ = 0, len_ = 0;
  State state_ = State::kPlain;
};

// 128 plus the number of the signal that ended the context whose error err
// is, as a shell reports a process the signal ended; 130 when no signal did.
int SignalExitCode(const base::Error& err);

base::Error CheckQuestion(const Question& q);
// The index an answer picks, or -1.
int MatchAnswer(const Question& q, const std::string& answer);
std::pair<int, base::Error> SelectLine(const Selector& s, const Question& q);
std::pair<int, base::Error> SelectKeys(const Selector& s, const Question& q);

// The controlling terminal of fd in raw key mode; ErrNoArrowKeys when fd is
// not a terminal.
base::Result<std::shared_ptr<Terminal>> OpenTerminal(int fd);

}  // namespace tav::selector
