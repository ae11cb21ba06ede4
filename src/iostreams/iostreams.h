// The standard streams of the program. Out and ErrOut pass every write
// through the process's one Redactor; only RawOut can show a secret, and it
// is used only where a secret is shown once on request.
//
//   auto ios = factory.IOStreams();
//   ios->Redactor->Register(token);          // from now on printed as [REDACTED]
//   ios->ErrOut->Write("note: ...\n");       // one whole message per write
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::iostreams {

using GetenvFunc = std::function<std::string(const std::string&)>;

// The process-wide set of secrets. Register takes the write lock; Redact
// takes the read lock only to fetch the current replacer.
class Redactor {
 public:
  // Secrets shorter than 6 bytes are ignored; the query-escaped and
  // path-escaped forms are registered too. Cheap: the matcher is built anew
  // on the first redaction after a change, so registering thousands of
  // secrets before the next write costs one build, not one per secret.
  void Register(std::string_view secret);
  // Every registered form replaced by "[REDACTED]", longest first.
  std::string Redact(std::string_view text) const;
  // As Redact, but when nothing in text is to be replaced it returns false
  // and leaves out untouched, so a caller can pass text on without a copy.
  bool RedactInto(std::string_view text, std::string& out) const;

 private:
  class Replacer;
  // The matcher of the registered forms, built when it is stale; none
  // before the first secret.
  std::shared_ptr<const Replacer> current() const;

  mutable std::shared_mutex mu_;
  std::set<std::string> patterns_;
  mutable std::shared_ptr<const Replacer> replacer_;
  mutable bool stale_ = false;  // patterns_ changed since replacer_ was built
};

// Redacts each write as one text and passes it on.
class RedactingWriter : public base::Writer {
 public:
  RedactingWriter(std::shared_ptr<Redactor> redactor, std::shared_ptr<base::Writer> out)
      : redactor_(std::move(redactor)), out_(std::move(out)) {}
  base::Error Write(std::string_view data) override;

 private:
  std::shared_ptr<Redactor> redactor_;
  std::shared_ptr<base::Writer> out_;
};

// "the line is longer than the reader takes": more than the cap of
// Input::ReadLine came before the line feed.
extern const base::Error& ErrLineTooLong;

// Standard input, buffered once for the whole process so that a confirmation
// and a later prompt never lose each other's bytes.
class Input : public base::Reader {
 public:
  virtual ~Input() = default;
  // One line with its line feed; the bytes before the end of input when the
  // input ends without one; ErrEOF when nothing was read.
  base::Result<std::string> ReadLine() { return ReadLine(std::numeric_limits<std::size_t>::max()); }
  // The same, but ErrLineTooLong once more than max bytes come before the
  // line feed: the line is not taken, and no more of it is held than max.
  virtual base::Result<std::string> ReadLine(std::size_t max) = 0;
  // As Read, but a read that has to wait for input ends when ctx ends, with
  // ctx's error; bytes a line read left in the buffer come first.
  virtual base::Result<std::size_t> ReadWhile(const base::Context& ctx, char* buf, std::size_t n);
  // The file descriptor behind the stream, or -1.
  virtual int Fd() const = 0;
};

// The input as a reader whose reads end when ctx ends (the interrupt), so
// that a pipe which sends nothing cannot hold a command that reads it to
// its end:
//
//   iostreams::InputWhile in(ctx, ios->In);
//   auto text = base::ReadAll(in, max);      // ctx's error on an interrupt
class InputWhile : public base::Reader {
 public:
  InputWhile(base::Context ctx, std::shared_ptr<Input> in) : ctx_(std::move(ctx)), in_(std::move(in)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return in_->ReadWhile(ctx_, buf, n); }

 private:
  base::Context ctx_;
  std::shared_ptr<Input> in_;
};

struct IOStreams {
  std::shared_ptr<Input> In;
  std::shared_ptr<base::Writer> Out;     // standard output, redacted
  std::shared_ptr<base::Writer> ErrOut;  // standard error, redacted
  std::shared_ptr<iostreams::Redactor> Redactor;

  // Standard streams of the process; terminal facts read once from the
  // handles and from getenv ("TERM", "NO_COLOR").
  static std::shared_ptr<IOStreams> System(const GetenvFunc& getenv);

  bool CanPrompt() const { return !no_input_ && in_tty_; }
  // The usage error "%s is required but prompting is disabled (--no-input or
  // stdin is not a terminal); pass %s" when prompting is impossible.
  base::Error RequirePrompt(const std::string& what, const std::string& instead) const;
  bool IsStdinTTY() const { return in_tty_; }
  bool IsStdoutTTY() const { return out_tty_; }
  bool IsStderrTTY() const { return err_tty_; }
  bool ErrColorEnabled() const { return err_tty_ && !no_color_ && !env_no_color_; }
  bool TermSupportsCursor() const { return !env_dumb_ && !env_no_term_; }
  int TerminalWidth() const;
  // Standard output without redaction.
  std::shared_ptr<base::Writer> RawOut() const { return raw_out_ ? raw_out_ : Out; }
  std::string Redact(std::string_view text) const { return Redactor ? Redactor->Redact(text) : std::string(text); }

  void SetNoColor(bool on) { no_color_ = on; }
  void SetNoInput(bool on) { no_input_ = on; }
  void SetDebug(bool on) { debug_ = on; }
  bool NoColor() const { return no_color_; }
  bool NoInput() const { return no_input_; }
  bool Debug() const { return debug_; }

  // Test streams: the given input, output collected in the returned writers,
  // and the terminal facts as set (none a terminal until SetTTY). `out` holds
  // all of standard output as a terminal would show it (Out redacted and
  // RawOut unredacted, in write order); `raw` holds only what RawOut wrote.
  struct TestSet {
    std::shared_ptr<IOStreams> ios;
    std::shared_ptr<base::StringWriter> out, err, raw;
  };
  static TestSet Test(std::string input = {});
  void SetTTY(bool in, bool out, bool err) {
    in_tty_ = in;
    out_tty_ = out;
    err_tty_ = err;
  }
  void SetTermWidth(std::function<int()> fn) { term_width_ = std::move(fn); }
  void SetEnv(bool no_color, bool dumb, bool no_term) {
    env_no_color_ = no_color;
    env_dumb_ = dumb;
    env_no_term_ = no_term;
  }

 private:
  std::shared_ptr<base::Writer> raw_out_;
  bool in_tty_ = false, out_tty_ = false, err_tty_ = false;
  std::function<int()> term_width_;
  bool env_no_color_ = false, env_dumb_ = false, env_no_term_ = false;
  bool no_color_ = false, no_input_ = false, debug_ = false;
};

}  // namespace tav::iostreams
