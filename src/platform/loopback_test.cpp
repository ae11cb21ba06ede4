// The loopback server's connection threads against a real client on
// 127.0.0.1.
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "base/format.h"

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

}  // namespace
}  // namespace tav::platform
