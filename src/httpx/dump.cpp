/*
 * Builds the --debug transcript. Block turns one request and its response, or its error, into
 * text; Exchange and Note hand text to Write, which cleans it and writes it whole under the mutex.
 * Nothing is written when there is no output writer.
 */
#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpx/detail.h"

namespace tav::httpx::detail {

namespace {

std::string Rounded(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  int64_t ns = d.count();
  // Rounds half away from zero, since integer division truncates toward zero: 1,499,999 ns gives 1
  // ms, 1,500,000 ns gives 2 ms, and -1,500,000 ns gives -2 ms.
  int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : (ns - 500'000) / 1'000'000;
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(milliseconds(ms)));
}

void Headers(std::string* out, const char* prefix, const Header& header) {
  for (const auto& [name, values] : header) {
    // A sensitive header keeps its name but each value prints as [REDACTED]; a header with several
    // values gets one line per value.
    bool sensitive = SensitiveHeader(name);
    for (const auto& v : values) {
      out->append(prefix)
          .append(base::StripControl(name))
          .append(": ")
          .append(sensitive ? "[REDACTED]" : base::StripControl(v))
          .append("\n");
    }
  }
}

}  // namespace

std::string Dumper::Block(const Request& req, const Response* resp, const base::Error& err,
                          std::chrono::nanoseconds elapsed) {
  std::string out;
  out += "> " + base::StripControl(req.Method) + " " + base::StripControl(req.URL.Redacted()) + "\n";
  out += "> Host: " + base::StripControl(req.URL.host) + "\n";
  Headers(&out, "> ", req.Header);
  if (!resp) {
    out += base::Sprintf("< error after %s: %s\n", Rounded(elapsed), base::StripControl(err.Message()));
  } else {
    out += base::Sprintf("< %s (%s)\n", base::StripControl(resp->Status), Rounded(elapsed));
    Headers(&out, "< ", resp->Header);
  }
  out += "\n";
  return out;
}

void Dumper::Exchange(const Request& req, const Response* resp, const base::Error& err,
                      std::chrono::nanoseconds elapsed) const {
  if (!out_) return;
  Write(Block(req, resp, err, elapsed));
}

void Dumper::Note(const std::string& text) const {
  if (!out_) return;
  Write("* " + text + "\n\n");
}

// Server texts reach the dump (header values, the reason phrase, error
// texts); the whole block is filtered once more so nothing in it can drive
// the terminal.
void Dumper::Write(std::string text) const {
  // Control characters go first, keeping line breaks, and the client's redactor runs last.
  text = RedactText(base::StripControlKeepLines(text));
  if (redact_) text = redact_(text);
  // Only the write itself is locked, so concurrent blocks never interleave; the write's result is
  // ignored.
  std::lock_guard<std::mutex> lock(mu_);
  (void)out_->Write(text);
}

}  // namespace tav::httpx::detail
