/*
 * Asks the user to pick one of 2 to 9 options, either from an arrow-key menu drawn in place on a
 * raw-mode terminal or from a numbered list answered by a typed line. Select checks the question,
 * tries SelectKeys when CanSelect holds, and falls back to SelectLine only when the key path
 * returns ErrNoArrowKeys; any other key-path result, cancellation included, is passed back
 * unchanged. SelectKeys reads bytes through the Terminal that Selector::Open yields, decodes them
 * with KeyReader and redraws with escape sequences, while a shared guard restores cursor and
 * terminal mode once, on return or when the context ends. ReadLine lets a blocking line read be
 * abandoned on cancellation.
 */
#include "selector/selector.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/fdio.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace tav::selector {

// Sentinels that callers compare with base::Is; Select relies on ErrNoArrowKeys to choose the line
// fallback.
const base::Error& ErrCancelled = base::Sentinel("cancelled");
const base::Error& ErrNoValidAnswer = base::Sentinel("no valid answer");
const base::Error& ErrNoArrowKeys = base::Sentinel("arrow-key selection is not available here");

namespace {

constexpr char kEsc = '\x1b';

// Cuts text to at most width code points.
std::string cut(const std::string& text, int width) {
  if (width <= 0) return {};
  std::string out;
  int n = 0;
  std::size_t i = 0;
  while (i < text.size() && n < width) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (i + len > text.size()) len = text.size() - i;
    out.append(text, i, len);
    i += len;
    ++n;
  }
  return out;
}

// The default option carries " (default)" in both the list and the menu.
std::string label(const Question& q, int i) { return q.Options[i].Label + (i == q.Default ? " (default)" : ""); }

class fdTerminal : public Terminal {
 public:
  explicit fdTerminal(int fd) : fd_(fd), in_(fd, "/dev/tty") {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return in_.Read(buf, n); }
  // The returned function holds the RawKeys object, so the raw mode stays owned until that
  // function restores it.
  base::Result<std::function<void()>> MakeRaw() override {
    auto raw = std::make_shared<platform::RawKeys>(fd_);
    if (!raw->Active()) return base::Errorf("the terminal cannot read raw keys");
    return std::function<void()>([raw] { raw->Restore(); });
  }
  base::Result<Size> GetSize() override {
    platform::WindowSize size = platform::TerminalSize(fd_);
    // A zero column count is taken as an unknown size, which makes SelectKeys fall back to the
    // numbered list.
    if (size.Columns == 0) return base::Errorf("the size of the terminal is unknown");
    return Size{size.Columns, size.Rows};
  }

 private:
  int fd_;
  platform::FdReader in_;
};

}  // namespace

// A descriptor that is not a terminal yields ErrNoArrowKeys rather than a hard error, so Select
// can still ask by line.
base::Result<std::shared_ptr<Terminal>> OpenTerminal(int fd) {
  if (!platform::IsTerminal(fd)) return ErrNoArrowKeys;
  return std::shared_ptr<Terminal>(std::make_shared<fdTerminal>(fd));
}

// The read runs on a detached thread because in->ReadLine can block; if the context ends first,
// the caller returns ErrCancelled while the thread keeps running and later fills the mailbox,
// which the shared pointer keeps alive. Exceptions from the reader come back as the line's error.
base::Result<std::string> ReadLine(const base::Context& ctx, const std::shared_ptr<iostreams::Input>& in,
                                   std::size_t max) {
  if (ctx.Done()) return ErrCancelled;
  struct mailbox {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool cancelled = false;
    base::Result<std::string> line = std::string();
  };
  auto box = std::make_shared<mailbox>();
  try {
    std::thread([box, in, max] {
      base::Result<std::string> line = std::string();
      try {
        line = in->ReadLine(max);
      } catch (...) {
        line = base::CaughtError();  // handed over as the prompt's error
      }
      std::lock_guard<std::mutex> lock(box->mu);
      box->line = std::move(line);
      box->ready = true;
      box->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Errorf("starting the line reader: %s", e.what());
  }
  // The hook object is kept until this function returns, and its callback wakes the wait below by
  // marking the mailbox cancelled.
  auto hook = ctx.AfterFunc([box] {
    std::lock_guard<std::mutex> lock(box->mu);
    box->cancelled = true;
    box->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(box->mu);
  box->cv.wait(lock, [&] { return box->ready || box->cancelled; });
  // An interrupt wins over a line that arrived at the same moment: the user
  // asked to stop.
  if (box->cancelled) return ErrCancelled;
  return std::move(box->line);
}

bool IsYes(std::string_view answer) {
  std::string a = base::ToLower(base::TrimSpace(answer));
  return a == "y" || a == "yes";
}

Selector New(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios, LineReader read_line) {
  Selector s;
  s.Out = ios->ErrOut;
  s.ReadLine = std::move(read_line);
  s.CanSelect = ios->CanPrompt() && ios->IsStderrTTY() && ios->TermSupportsCursor();
  s.Color = ios->ErrColorEnabled();
  int fd = ios->In ? ios->In->Fd() : -1;
  s.Open = [fd]() { return OpenTerminal(fd); };
  s.Ctx = ctx;
  s.Exit = [](int code) { std::_Exit(code); };
  return s;
}

// Follows the shell convention of 128 plus the signal number, so signal 2 gives 130; an error
// without a signal also gives 130.
int SignalExitCode(const base::Error& err) {
  int sig = platform::SignalOf(err);
  return sig > 0 ? 128 + sig : 130;
}

// Digits 1 to 9 are the only number keys KeyReader reports, so a question with more than nine
// options could not be answered by one key press.
base::Error CheckQuestion(const Question& q) {
  int n = static_cast<int>(q.Options.size());
  if (n < 2 || n > 9) return base::Errorf("internal error: a selection needs 2 to 9 options, got %d", n);
  if (q.Default < 0 || q.Default >= n) return base::Errorf("internal error: default %d is not an option", q.Default);
  return {};
}

// Trimmed, lower-cased input is matched against each option in order, first by its 1-based number
// and then by its answer words; "2" picks index 1, an empty answer picks the default, and no match
// gives -1.
int MatchAnswer(const Question& q, const std::string& answer) {
  std::string a = base::ToLower(base::TrimSpace(answer));
  if (a.empty()) return q.Default;
  for (std::size_t i = 0; i < q.Options.size(); ++i) {
    if (a == std::to_string(i + 1)) return static_cast<int>(i);
    for (const auto& word : q.Options[i].Answers) {
      if (a == base::ToLower(word)) return static_cast<int>(i);
    }
  }
  return -1;
}

std::pair<int, base::Error> Selector::Select(const Question& q) const {
  if (base::Error err = CheckQuestion(q)) return {q.Default, err};
  if (CanSelect) {
    auto [index, err] = SelectKeys(*this, q);
    if (!base::Is(err, ErrNoArrowKeys)) return {index, err};
  }
  return SelectLine(*this, q);
}

std::pair<int, base::Error> SelectLine(const Selector& s, const Question& q) {
  int n = static_cast<int>(q.Options.size());
  std::string list = q.Title + "\n";
  for (int i = 0; i < n; ++i) list += base::Sprintf("  %d. %s\n", i + 1, label(q, i));
  if (base::Error err = s.Out->Write(list)) return {q.Default, err};
  std::string numbers;
  // For three options with default index 0 the prompt reads "Choose 1, 2 or 3 [1]: ".
  for (int i = 1; i < n; ++i) numbers += (i > 1 ? ", " : "") + std::to_string(i);
  std::string prompt = base::Sprintf("Choose %s or %d [%d]: ", numbers, n, q.Default + 1);
  // After three unmatched answers the default is returned together with ErrNoValidAnswer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = s.ReadLine(prompt);
    if (!answer.ok()) return {q.Default, answer.error()};
    int picked = MatchAnswer(q, *answer);
    if (picked >= 0) return {picked, {}};
    if (base::Error err = s.Out->Write(base::Sprintf("%q is not one of the choices.\n", *answer))) {
      return {q.Default, err};
    }
  }
  return {q.Default, ErrNoValidAnswer};
}

// The decoding state lives in the reader, so an escape sequence split across two reads still
// decodes. Bytes outside the handled set are skipped, and a read of zero bytes is an error instead
// of an endless loop.
base::Result<std::pair<Key, int>> KeyReader::Next() {
  for (;;) {
    if (pos_ >= len_) {
      auto got = read_(buf_, sizeof buf_);
      if (!got.ok()) return got.error();
      if (*got == 0) return base::Errorf("no progress reading the terminal");
      pos_ = 0;
      len_ = *got;
    }
    char c = buf_[pos_++];
    switch (state_) {
      case State::kEscape:
        if (c == '[' || c == 'O') {
          state_ = State::kSequence;
          continue;
        }
        state_ = State::kPlain;
        break;  // decode c in the plain state
      case State::kSequence:
        // Bytes outside 64 to 126 are parameters of a CSI or SS3 sequence; the first byte inside
        // that range ends it, and only A and B mean anything.
        if (c < 64 || c > 126) continue;
        state_ = State::kPlain;
        if (c == 'A') return std::pair{Key::kUp, 0};
        if (c == 'B') return std::pair{Key::kDown, 0};
        continue;
      case State::kPlain: break;
    }
    // Ctrl-C and Ctrl-D arrive as bytes 3 and 4 in raw mode, so they cancel here instead of
    // raising a signal.
    if (c == 3 || c == 4) return std::pair{Key::kCancel, 0};
    if (c == '\n' || c == '\r') return std::pair{Key::kEnter, 0};
    if (c == kEsc) {
      state_ = State::kEscape;
      continue;
    }
    if (c >= '1' && c <= '9') return std::pair{Key::kDigit, c - '0'};
    if (c == 'j') return std::pair{Key::kDown, 0};
    if (c == 'k') return std::pair{Key::kUp, 0};
  }
}

std::pair<int, base::Error> SelectKeys(const Selector& s, const Question& q) {
  if (!s.Open) return {q.Default, ErrNoArrowKeys};
  auto term = s.Open();
  if (!term.ok()) return {q.Default, ErrNoArrowKeys};
  int n = static_cast<int>(q.Options.size());
  auto size = (*term)->GetSize();
  // The menu needs a title line, n option lines and a hint line, so a terminal shorter than n + 3
  // rows or narrower than 30 columns uses the numbered list.
  if (!size.ok() || size->Width < 30 || size->Height < n + 3) return {q.Default, ErrNoArrowKeys};
  auto restore_fn = (*term)->MakeRaw();
  if (!restore_fn.ok()) return {q.Default, ErrNoArrowKeys};

  // The mutex orders drawing against a restore from the context hook, and once restored nothing
  // more is written, so no escape output follows the terminal's return to normal mode.
  struct guard {
    std::mutex mu;
    bool restored = false;
    std::function<void()> restore;
    std::shared_ptr<base::Writer> out;
    // Under mu: shows the cursor and restores the mode, once.
    void RestoreLocked() {
      if (restored) return;
      restored = true;
      (void)out->Write(std::string(1, kEsc) + "[?25h");
      restore();
    }
    void Restore() {
      std::lock_guard<std::mutex> lock(mu);
      RestoreLocked();
    }
    void Draw(const std::string& text) {
      std::lock_guard<std::mutex> lock(mu);
      if (!restored) (void)out->Write(text);
    }
  };
  auto g = std::make_shared<guard>();
  g->restore = *restore_fn;
  g->out = s.Out;
  // Its destructor restores the terminal on every return path of this function.
  struct restoreAtExit {
    std::shared_ptr<guard> g;
    ~restoreAtExit() { g->Restore(); }
  } at_exit{g};
  // A signal (the context ends) restores the terminal and ends the process
  // as the signal would have.
  auto exit_fn = s.Exit;
  auto hook = s.Ctx.AfterFunc([g, exit_fn, ctx = s.Ctx] {
    g->Restore();
    if (exit_fn) exit_fn(SignalExitCode(ctx.Err()));
  });

  int start_width = size->Width;
  // The width is re-read before each redraw so a resized terminal still fits; a width under 30
  // falls back to the starting width, and one column is always left free.
  auto usable = [&]() {
    auto now = (*term)->GetSize();
    int w = (now.ok() && now->Width >= 30) ? now->Width : start_width;
    return w - 1;
  };
  int marked = q.Default;
  bool first = true;
  auto draw = [&]() {
    int w = usable();
    std::string text;
    if (first) {
      text += std::string(1, kEsc) + "[?25l" + cut(q.Title, w) + "\r\n";
      first = false;
    } else {
      // Moves up over the n option lines and the hint line to the first option line.
      text += base::Sprintf("%c[%dA", kEsc, n + 1);
    }
    for (int i = 0; i < n; ++i) {
      std::string line = cut(base::Sprintf("%s %d. %s", i == marked ? ">" : " ", i + 1, label(q, i)), w);
      if (i == marked && s.Color) line = std::string(1, kEsc) + "[1m" + line + kEsc + "[0m";
      text += "\r" + std::string(1, kEsc) + "[2K" + line + "\r\n";
    }
    text += "\r" + std::string(1, kEsc) + "[2K" + cut("Use the arrow keys and Enter, or press a number.", w) + "\r\n";
    g->Draw(text);
  };
  auto clear = [&](const std::string* chosen) {
    // Moves up n + 2 lines to the title, erases to the end of the screen, and, when a choice was
    // made, leaves a single line with the title and the chosen label.
    std::string text = base::Sprintf("%c[%dA\r%c[J", kEsc, n + 2, kEsc);
    if (chosen) text += cut(q.Title + " " + *chosen, start_width - 1) + "\r\n";
    g->Draw(text);
  };
  draw();
  auto t = *term;
  KeyReader keys([t](char* buf, std::size_t len) { return t->Read(buf, len); });
  for (;;) {
    auto key = keys.Next();
    // A failed read ends the menu the same way as Ctrl-C: the menu is erased and the default is
    // returned with ErrCancelled.
    if (!key.ok() || key->first == Key::kCancel) {
      clear(nullptr);
      return {q.Default, ErrCancelled};
    }
    int choice = -1;
    switch (key->first) {
      case Key::kUp:
        // Up from the first option wraps to the last: with three options, index 0 becomes (0 + 2)
        // % 3 = 2.
        marked = (marked + n - 1) % n;
        draw();
        break;
      case Key::kDown:
        marked = (marked + 1) % n;
        draw();
        break;
      case Key::kEnter: choice = marked; break;
      case Key::kDigit:
        // A digit above the option count, such as 5 with three options, is ignored.
        if (key->second <= n) choice = key->second - 1;
        break;
      default: break;
    }
    if (choice >= 0) {
      clear(&q.Options[choice].Label);
      return {choice, {}};
    }
  }
}

}  // namespace tav::selector
