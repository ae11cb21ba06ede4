// The upstream password from standard input and the timeout in seconds.
#include <chrono>

#include "base/format.h"
#include "base/scope.h"
#include "cmd/proxycmd/proxycmd.h"
#include "errs/errs.h"
#include "platform/terminal.h"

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

base::Result<secret::String> readPassword(iostreams::IOStreams& ios) {
  bool tty = ios.IsStdinTTY();
  std::string line;
  bool any = false;
  {
    // Echo goes off before the prompt, so nothing typed after it shows.
    platform::EchoOff quiet(tty ? ios.In->Fd() : -1);
    // The Enter that ends the line is not shown either.
    base::ScopeExit lineEnd([&] {
      if (quiet.Active()) (void)ios.ErrOut->Write("\n");
    });
    if (tty) {
      if (base::Error err = ios.ErrOut->Write("Password of the upstream: ")) return err;
    }
    for (;;) {
      char c;
      auto got = ios.In->Read(&c, 1);
      if (!got.ok()) {
        if (base::Is(got.error(), base::ErrEOF)) break;
        return base::Errorf("--password-stdin: reading stdin: %w", got.error());
      }
      if (*got == 0) continue;
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxPasswordLine) {
        return errs::Usagef("--password-stdin: the first line of stdin is longer than %d bytes", kMaxPasswordLine);
      }
      line.push_back(c);
    }
  }
  if (!any) return errs::Usagef("--password-stdin: nothing to read on stdin");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return errs::Usagef("--password-stdin: the first line of stdin is empty");
  ios.Redactor->Register(line);
  return secret::String(std::move(line));
}

}  // namespace tav::proxycmd
