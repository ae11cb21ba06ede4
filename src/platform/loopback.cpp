#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <span>

#include "base/format.h"
#include "base/strings.h"
#include "platform/fdio.h"

namespace tav::platform {

std::string HTTPRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

struct LoopbackServer::shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int active = 0;
  std::set<int> conns;
  int wake[2] = {-1, -1};
};

namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Status";
  }
}

using Clock = std::chrono::steady_clock;

// Waits until fd is ready, or the deadline passes (false). A hang-up or an
// error counts as ready: the next recv or send tells which.
bool waitReady(int fd, FdWait::Until until, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  FdWait w{.fd = fd, .until = until};
  auto n = WaitFds({&w, 1}, left);
  return n.ok() && *n > 0;
}

// One recv that gives up at the deadline: the bytes read, 0 at the end of
// the stream, -1 on an error or when the time is up.
ssize_t recvBefore(int fd, char* buf, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!waitReady(fd, FdWait::Until::kReadable, deadline)) return -1;
    ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (!waitReady(fd, FdWait::Until::kWritable, deadline)) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void respond(int fd, const HTTPResponse& resp, std::chrono::milliseconds timeout) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", resp.Status, reason(resp.Status));
  for (const auto& [k, v] : resp.Headers) out += k + ": " + v + "\r\n";
  out += base::Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", resp.Body.size());
  out += resp.Body;
  (void)sendAll(fd, out, Clock::now() + timeout);
}

// The body length the headers give: 0 without Content-Length; nullopt when
// it is not a plain decimal number or when two Content-Length headers
// disagree (which one the sender meant cannot be known).
std::optional<std::size_t> bodyLength(const HTTPRequest& req) {
  std::optional<std::string> first;
  for (const auto& [k, v] : req.Headers) {
    if (!base::EqualFold(k, "Content-Length")) continue;
    if (!first) {
      first = v;
    } else if (v != *first) {
      return std::nullopt;
    }
  }
  if (!first || first->empty()) return 0;
  if (first->size() > 18 || first->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(*first));
}

// Reads one request; the headers must have arrived within ReadHeaderTimeout
// of accepted, the whole request within ReadTimeout. False when the
// connection broke or its time ran out; *status is set for a request that
// must be refused before the handler sees it.
bool readRequest(int fd, const ServeLimits& limits, Clock::time_point accepted, HTTPRequest& req, int* status) {
  const auto head_deadline = accepted + limits.ReadHeaderTimeout;
  const auto body_deadline = accepted + limits.ReadTimeout;
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[4096];
  while (head_end == std::string::npos) {
    if (data.size() > limits.MaxHeaderBytes) {
      *status = 431;
      return true;
    }
    ssize_t n = recvBefore(fd, buf, sizeof buf, std::min(head_deadline, body_deadline));
    if (n <= 0) return false;
    // The end of the headers may straddle two reads.
    std::size_t from = data.size() < 3 ? 0 : data.size() - 3;
    data.append(buf, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n", from);
  }
  if (head_end > limits.MaxHeaderBytes) {
    *status = 431;
    return true;
  }
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  auto lines = base::Split(head, "\r\n");
  auto parts = base::Split(lines[0], " ");
  if (parts.size() != 3 || !base::HasPrefix(parts[2], "HTTP/1.")) {
    *status = 400;
    return true;
  }
  req.Method = parts[0];
  req.Target = parts[1];
  auto q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) {
      *status = 400;
      return true;
    }
    req.Headers.emplace_back(lines[i].substr(0, colon), std::string(base::TrimSpace(lines[i].substr(colon + 1))));
  }
  if (!req.Header("Transfer-Encoding").empty()) {
    req.Malformed = true;
    return true;
  }
  auto length = bodyLength(req);
  if (!length) {
    req.Malformed = true;
    return true;
  }
  if (*length > limits.MaxBodyBytes) {
    req.BodyTooLarge = true;
    return true;
  }
  while (rest.size() < *length) {
    ssize_t n = recvBefore(fd, buf, sizeof buf, body_deadline);
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  rest.resize(*length);
  req.Body = std::move(rest);
  return true;
}

TCPEndpoint endpointOf(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {};
}

// Whether an accepted connection is served: both of its ends are known
// (the peer did not reset it before the accept) and admit takes them.
bool admitted(int conn, const AdmitFunc& admit) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  TCPEndpoint peer = endpointOf(sa);
  sa = {};
  len = sizeof sa;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return !admit || admit(peer, endpointOf(sa));
}

// Ends a connection at once with a reset: nothing of it is read, and it
// leaves no closing state behind on this side.
void reset(int fd) {
  linger abort{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Lets the client read the answer before the socket closes: no more writes,
// then whatever it still sends is read and dropped, for a quarter of a
// second at most.
void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(250);
  char buf[4096];
  while (recvBefore(fd, buf, sizeof buf, deadline) > 0) {
  }
  ::close(fd);
}

}  // namespace

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen() {
  std::string errors;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        return std::unique_ptr<LoopbackServer>(
            new LoopbackServer(fd, base::Sprintf("127.0.0.1:%d", ntohs(addr.sin_port))));
      }
      errors = base::Sprintf("listen tcp4 127.0.0.1:0: %s", std::strerror(errno));
      ::close(fd);
    } else {
      errors = base::Sprintf("listen tcp4 127.0.0.1:0: %s", std::strerror(errno));
    }
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      return std::unique_ptr<LoopbackServer>(new LoopbackServer(fd, base::Sprintf("[::1]:%d", ntohs(addr.sin6_port))));
    }
    errors += base::Sprintf("\nlisten tcp6 [::1]:0: %s", std::strerror(errno));
    ::close(fd);
  } else {
    errors += base::Sprintf("\nlisten tcp6 [::1]:0: %s", std::strerror(errno));
  }
  return base::Errorf("%s", errors);
}

void LoopbackServer::Serve(HTTPHandler handler, ServeLimits limits, AdmitFunc admit) {
  state_ = std::make_shared<shared>();
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) state_->wake[0] = state_->wake[1] = -1;
  auto st = state_;
  int lfd = fd_;
  // Reads one request from conn and answers it, then closes the connection
  // and gives its slot back. What the reading or the handler throws costs
  // the connection its answer only.
  auto serve = [st, handler = std::move(handler), limits](int conn, Clock::time_point accepted) noexcept {
    try {
      HTTPRequest req;
      int status = 0;
      if (readRequest(conn, limits, accepted, req, &status)) {
        if (status != 0) {
          respond(conn,
                  HTTPResponse{status,
                               {{"Content-Type", "text/plain; charset=utf-8"}},
                               base::Sprintf("%d %s", status, reason(status))},
                  limits.WriteTimeout);
        } else {
          respond(conn, handler(req), limits.WriteTimeout);
        }
      }
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->conns.erase(conn);
    }
    closeGently(conn);
    std::lock_guard<std::mutex> lock(st->mu);
    st->active--;
    st->cv.notify_all();
  };
  acceptor_ = std::thread([st, lfd, serve = std::move(serve), limits, admit = std::move(admit)] {
    try {
      for (;;) {
        // Without the wake pipe, a stop is seen within a tenth of a second.
        const bool woken = st->wake[0] >= 0;
        FdWait waits[2] = {{.fd = lfd}, {.fd = st->wake[0]}};
        auto n = WaitFds(std::span<FdWait>(waits, woken ? 2 : 1), std::chrono::milliseconds(woken ? -1 : 100));
        {
          std::unique_lock<std::mutex> lock(st->mu);
          if (st->stopping) return;
          st->cv.wait(lock, [&] { return st->stopping || st->active < limits.MaxConnections; });
          if (st->stopping) return;
        }
        if (!n.ok() || *n == 0 || !waits[0].ready) continue;
        // Every connection that waits is taken before the next wait, each
        // checked as it comes, so that a queue filled by another user's
        // connections is emptied as fast as they arrive.
        for (;;) {
          int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // The queue is empty (EAGAIN), or the accept failed: a queue
            // that still holds connections wakes the next wait at once.
            break;
          }
          // Decided before the connection takes a slot or a thread. A check
          // that throws admits nothing.
          bool admit_it = false;
          try {
            admit_it = admitted(conn, admit);
            if (admit_it) {
              std::lock_guard<std::mutex> lock(st->mu);
              st->conns.insert(conn);
              st->active++;
            }
          } catch (...) {
            admit_it = false;
          }
          if (admit_it) {
            auto accepted = Clock::now();
            try {
              std::thread([serve, conn, accepted] { serve(conn, accepted); }).detach();
            } catch (...) {
              // No thread to be had: served here, and the next accept waits.
              serve(conn, accepted);
            }
          } else {
            reset(conn);
          }
          std::lock_guard<std::mutex> lock(st->mu);
          if (st->stopping) return;
          // With every slot taken, the rest wait in the queue until one is
          // given back.
          if (st->active >= limits.MaxConnections) break;
        }
      }
    } catch (...) {
      // The server takes no more connections; the ones it took go on.
    }
  });
}

void LoopbackServer::Shutdown(std::chrono::milliseconds grace) {
  if (state_) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = true;
      state_->cv.notify_all();
    }
    if (state_->wake[1] >= 0) {
      char b = 1;
      (void)!::write(state_->wake[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->cv.wait_for(lock, grace, [&] { return state_->active == 0; })) {
      for (int c : state_->conns) ::shutdown(c, SHUT_RDWR);
      state_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state_->active == 0; });
    }
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LoopbackServer::~LoopbackServer() {
  Shutdown(std::chrono::milliseconds(0));
  if (state_) {
    // The wake pipe stays open while a connection task may still run.
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->active == 0) {
      if (state_->wake[0] >= 0) ::close(state_->wake[0]);
      if (state_->wake[1] >= 0) ::close(state_->wake[1]);
      state_->wake[0] = state_->wake[1] = -1;
    }
  }
}

}  // namespace tav::platform
