#include "credhelper/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace tav::credhelper {

namespace {

const base::Error& ErrReadFailed = base::Sentinel("reading the input failed");

// A pipe that wakes a poll when the context ends. The callback may still be
// running when the reader leaves, so both ends live as long as either needs
// them.
struct Waker {
  int fds[2] = {-1, -1};
  Waker() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Waker() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
};

std::string effectivePort(const base::url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return base::EqualFold(u.scheme, "https") ? "443" : "80";
}

}  // namespace

base::Result<std::string> ReadInput(const base::Context& ctx, int in) {
  if (in < 0) return std::string();
  auto waker = std::make_shared<Waker>();
  if (waker->fds[0] < 0) return ErrReadFailed;
  auto handle = ctx.AfterFunc([waker] { (void)!write(waker->fds[1], "x", 1); });
  std::string data;
  char buf[16384];
  while (data.size() < kMaxInput) {
    struct pollfd fds[2] = {{in, POLLIN, 0}, {waker->fds[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrReadFailed;
    }
    if (fds[1].revents != 0) return base::Errorf("reading the input: %w", ctx.Err());
    if (fds[0].revents == 0) continue;
    std::size_t want = std::min(sizeof buf, kMaxInput - data.size());
    ssize_t got = read(in, buf, want);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrReadFailed;
    }
    if (got == 0) break;
    data.append(buf, static_cast<std::size_t>(got));
  }
  return data;
}

bool Admissible(std::string_view server_url) {
  if (server_url.size() > kMaxServerURL) return false;
  return !base::HasControlOrSpace(server_url);
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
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
  return effectivePort(*srv) == effectivePort(*reg);
}

}  // namespace tav::credhelper
