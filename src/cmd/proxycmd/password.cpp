// The upstream password from standard input and the timeout in seconds.
#include <chrono>

#include "base/format.h"
#include "cmd/proxycmd/proxycmd.h"
#include "errs/errs.h"
#include "platform/terminal.h"
#include "selector/selector.h"

namespace tav::proxycmd {

namespace {

// A password line longer than this is refused rather than held in memory.
constexpr std::size_t kMaxPasswordLine = 64 * 1024;

}  // namespace

base::Result<int32_t> timeoutSeconds(base::Duration d) {
  using std::chrono::hours;
  using std::chrono::seconds;
  if (d < seconds(1) || d > hours(1) || d % seconds(1) != base::Duration(0)) {
    return errs::Usagef("--timeout must be whole seconds from 1s to 1h, got %s", base::FormatDuration(d));
  }
  return static_cast<int32_t>(std::chrono::duration_cast<seconds>(d).count());
}

base::Result<secret::String> readPassword(const base::Context& ctx, iostreams::IOStreams& ios) {
  const bool tty = ios.IsStdinTTY();
  base::Result<std::string> read = std::string();
  {
    // Echo goes off before the prompt, so nothing typed after it shows; it
    // comes back on every way out, and at once on a signal.
    platform::EchoOff quiet(tty ? ios.In->Fd() : -1);
    if (tty) {
      if (base::Error err = ios.ErrOut->Write("Password of the upstream: ")) return err;
    }
    // An interrupt ends the wait at once; a line typed later is not taken.
    read = selector::ReadLine(ctx, ios.In, kMaxPasswordLine);
    // The Enter that ends the line was not shown; after an interrupt the
    // cursor is still after the prompt. Either way the next output starts
    // on a new line.
    if (quiet.Active()) (void)ios.ErrOut->Write("\n");
  }
  if (!read.ok()) {
    if (base::Is(read.error(), selector::ErrCancelled)) return read.error();
    if (base::Is(read.error(), base::ErrEOF)) return errs::Usagef("--password-stdin: nothing to read on stdin");
    if (base::Is(read.error(), iostreams::ErrLineTooLong)) {
      return errs::Usagef("--password-stdin: the first line of stdin is longer than %d bytes", kMaxPasswordLine);
    }
    return base::Errorf("--password-stdin: reading stdin: %w", read.error());
  }
  std::string line = std::move(*read);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return errs::Usagef("--password-stdin: the first line of stdin is empty");
  ios.Redactor->Register(line);
  return secret::String(std::move(line));
}

}  // namespace tav::proxycmd
