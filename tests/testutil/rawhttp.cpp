/*
 * Serves HTTP on a loopback port the kernel picks. The constructor binds and listens, then starts
 * a thread that runs loop. loop accepts one connection at a time, reads a request until its
 * headers and Content-Length bytes are in, and records it under mu_. It then writes the handler's
 * reply and closes the connection. Requests hands out a copy of the record, so a test may call it
 * while the thread runs, and the destructor ends the thread before it closes the socket.
 */
#include "testutil/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tav::testutil {

std::string RawRequest::Header(const std::string& name) const {
  // The leading CR LF makes only a whole header line match. For Head "POST /
  // HTTP/1.1\r\nContent-Length: 5\r\n", at moves past CR LF, the name and ": " (name size plus 4)
  // to "5", and the value ends at the next CR LF, which ends every line of Head.
  auto at = Head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return Head.substr(at, Head.find("\r\n", at) - at);
}

RawHTTP::RawHTTP(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port 0, so the kernel picks a free port, which getsockname then
  // reads back into port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RawHTTP::~RawHTTP() {
  // shutdown makes the accept4 that the thread blocks in fail, so loop returns; joining before
  // close keeps the thread off a closed descriptor.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<RawRequest> RawHTTP::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Reply(201, "{}") gives the status line, "Content-Length: 2", "Connection: close", then
// extra_headers (each ending in CR LF), a blank line and "{}".
std::string RawHTTP::Reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

void RawHTTP::loop() {
  while (!stop_) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string raw;
    char buf[65536];
    std::size_t want = std::string::npos;
    RawRequest req;
    // want stays npos until the blank line arrives, then becomes the head length plus
    // Content-Length: a blank line at 40 and "Content-Length: 5" give 49. Without that header,
    // reading ends with the head, and a read of 0 or an error ends it early.
    while (want == std::string::npos || raw.size() < want) {
      ssize_t got = ::read(c, buf, sizeof buf);
      if (got <= 0) break;
      raw.append(buf, static_cast<std::size_t>(got));
      auto end = raw.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        req.Head = raw.substr(0, end + 2);
        std::string cl = req.Header("Content-Length");
        want = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
      }
    }
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) req.Body = raw.substr(end + 4);
    // The request line is split at its first and last spaces: "GET /a HTTP/1.1" gives Method "GET"
    // and Target "/a".
    std::string line = req.Head.substr(0, req.Head.find("\r\n"));
    req.Method = line.substr(0, line.find(' '));
    if (line.size() > req.Method.size()) {
      req.Target = line.substr(req.Method.size() + 1, line.rfind(' ') - req.Method.size() - 1);
    }
    {
      // The request is recorded before the handler runs, so it shows in Requests even when the
      // reply cannot be written.
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    std::string reply = handler_(req);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = ::write(c, reply.data() + sent, reply.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace tav::testutil
