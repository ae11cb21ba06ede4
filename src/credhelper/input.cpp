/*
 * Reads Docker's standard input and judges the server URL it carries. ReadInput wraps the
 * descriptor in an InputReader that waits for readability within the context before each read, and
 * hands it to base::ReadPrefix, which stops at end of input or after kMaxInput bytes. Admissible
 * bounds the URL's length and refuses white space and controls. OneLine folds text into one error
 * line. Matches compares a server URL with a registry URL by host and effective port.
 */
#include "credhelper/input.h"

#include <cstddef>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "httpx/errors.h"
#include "platform/fdio.h"

namespace tav::credhelper {

namespace {

const base::Error& ErrReadFailed = base::Sentinel("reading the input failed");

// The input, each read waiting for it within the context. The errors are
// ReadInput's own: the context's end, or that a read failed.
class InputReader : public base::Reader {
 public:
  InputReader(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd, "/dev/stdin") {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Waiting first lets the context's end interrupt input that never arrives; a wait failing for
    // another reason becomes ErrReadFailed.
    if (base::Error err = platform::WaitReadable(ctx_, fd_.fd())) {
      if (ctx_.Done()) return base::Errorf("reading the input: %w", ctx_.Err());
      return ErrReadFailed;
    }
    auto got = fd_.Read(buf, n);
    // End of input passes through so ReadPrefix stops; any other read error becomes ErrReadFailed,
    // with no system detail.
    if (!got.ok() && !base::Is(got.error(), base::ErrEOF)) return ErrReadFailed;
    return got;
  }

 private:
  const base::Context& ctx_;
  platform::FdReader fd_;
};

}  // namespace

base::Result<std::string> ReadInput(const base::Context& ctx, int in) {
  if (in < 0) return std::string();
  InputReader r(ctx, in);
  return base::ReadPrefix(r, kMaxInput);
}

bool Admissible(std::string_view server_url) {
  if (server_url.size() > kMaxServerURL) return false;
  return !base::HasControlOrSpace(server_url);
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    // Decoding runes makes multi-byte white space, such as a no-break space, fold like ASCII
    // blanks.
    auto d = base::utf8::DecodeRune(text.substr(i));
    if (base::IsSpace(d.rune)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool Matches(std::string_view registry_url, std::string_view server_url) {
  auto reg = base::url::Parse(registry_url);
  if (!reg.ok() || reg->host.empty()) return false;
  std::string full(server_url);
  if (full.find("://") == std::string::npos) full = reg->scheme + "://" + full;
  auto srv = base::url::Parse(full);
  if (!srv.ok() || srv->host.empty() || srv->user) return false;
  // An IPv6 address needs its brackets: "::1:5000" is not [::1]:5000.
  if (srv->host[0] != '[' && srv->host.find(':') != srv->host.rfind(':')) return false;
  if (!(srv->path.empty() || srv->path == "/") || !srv->raw_path.empty() || !srv->opaque.empty()) return false;
  if (!base::EqualFold(srv->Hostname(), reg->Hostname())) return false;
  return httpx::EffectivePort(*srv) == httpx::EffectivePort(*reg);
}

}  // namespace tav::credhelper
