// The loopback server's connection threads against a real client on
// 127.0.0.1.
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fdio.h"

namespace tav::platform {
namespace {

// Sends one GET of path to 127.0.0.1:port and reads until the server closes
// or resets the connection: the bytes of the answer, empty when none came.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string request = base::Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A handler or an admission check that throws costs that one connection its
// answer, whatever it throws; the process goes on and so does the server.
TEST(LoopbackServer, WhatAHandlerOrAnAdmitCheckThrowsCostsOnlyThatConnection) {
  auto srv = LoopbackServer::Listen();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  std::unique_ptr<LoopbackServer> server = std::move(*srv);
  const std::string& address = server->Address();
  if (address.rfind("127.0.0.1:", 0) != 0) GTEST_SKIP() << "no IPv4 loopback here: " << address;
  int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  std::atomic<bool> admit_throws{false};
  server->Serve(
      [](const HTTPRequest& r) -> HTTPResponse {
        if (r.Path == "/throw") throw std::runtime_error("the handler broke");
        if (r.Path == "/no-memory") throw std::bad_alloc();
        if (r.Path == "/not-std") throw 5;
        return HTTPResponse{200, {}, "served " + r.Path};
      },
      {},
      [&](const TCPEndpoint&, const TCPEndpoint&) -> bool {
        if (admit_throws) throw std::runtime_error("the check broke");
        return true;
      });
  struct Case {
    const char* path;
    bool admit_throws;
    bool answered;
  };
  const Case cases[] = {
      {"/throw", false, false},   {"/a", false, true}, {"/no-memory", false, false},
      {"/not-std", false, false}, {"/b", true, false}, {"/c", false, true},
  };
  for (const Case& c : cases) {
    admit_throws = c.admit_throws;
    std::string answer = Get(port, c.path);
    if (c.answered) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.path << ": " << answer;
      EXPECT_TRUE(answer.ends_with(std::string("served ") + c.path)) << c.path << ": " << answer;
    } else {
      EXPECT_EQ(answer, "") << c.path;
    }
  }
  server->Shutdown(std::chrono::seconds(2));
}

// A burst of connections that arrives before the server takes any waits in
// the queue whole (a queue of 16 would drop the rest until a retry), and
// every one of them is answered once the server serves.
TEST(LoopbackServer, ABurstOfConnectionsIsQueuedWholeAndAnswered) {
  auto srv = LoopbackServer::Listen();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  std::unique_ptr<LoopbackServer> server = std::move(*srv);
  const std::string& address = server->Address();
  if (address.rfind("127.0.0.1:", 0) != 0) GTEST_SKIP() << "no IPv4 loopback here: " << address;
  int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBurst = 100;
  std::vector<int> clients;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // A connection the queue has no room for stays unconnected: its first
  // retry comes after a second, and finds the queue as full.
  int connected = 0;
  std::vector<bool> done(clients.size());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (connected < kBurst && std::chrono::steady_clock::now() < until) {
    std::vector<FdWait> waits;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (done[i]) continue;
      waits.push_back({.fd = clients[i], .until = FdWait::Until::kWritable});
      which.push_back(i);
    }
    auto n = WaitFds(waits, std::chrono::milliseconds(100));
    ASSERT_TRUE(n.ok());
    for (std::size_t k = 0; k < waits.size(); ++k) {
      if (!waits[k].ready) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ASSERT_EQ(::getsockopt(waits[k].fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
      ASSERT_EQ(err, 0) << std::strerror(err);
      done[which[k]] = true;
      ++connected;
    }
  }
  EXPECT_EQ(connected, kBurst);

  server->Serve([](const HTTPRequest& r) { return HTTPResponse{200, {}, "served " + r.Path}; });
  int answered = 0;
  for (int fd : clients) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = base::Sprintf("GET /x HTTP/1.1\r\nHost: %s\r\n\r\n", address);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.ends_with("served /x")) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst);
  server->Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace tav::platform
