#include "platform/sockowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tav::platform {
namespace {

bool operator==(const SocketOwner& a, const SocketOwner& b) { return a.Kind == b.Kind && a.UID == b.UID; }

// Rows as Linux prints them on a little-endian machine: 127.0.0.1 is
// 0100007F, ::1 is 00000000000000000000000001000000 and ::ffff:127.0.0.1
// is 0000000000000000FFFF00000100007F; ports 0x9C40 = 40000, 0x1F90 = 8080.
const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21001 1 0 100 0 0 10 "
    "0\n"
    "   1: 0100007F:9C40 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1001        0 21002 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 21003 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 21004 1 0 20 4 30 10 "
    "-1\n"
    "   4: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
    "   5: 0100007F:9C42 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 2 0\n"
    "   6: not a row at all\n"
    "   7: 0100007G:9C43 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 21005 1\n";

const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 31001 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:9C44 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1004        0 31002 1 0 20 4 30 10 -1\n";

TEST(OwnerInTable, TheRowOfTheConnectionGivesItsOwner) {
  const TCPEndpoint listener{"127.0.0.1", 8080};
  struct Case {
    std::string name;
    const char* table;
    TCPEndpoint peer, local;
    std::optional<SocketOwner> want;
  } cases[] = {
      {"the peer's row", kTable, {"127.0.0.1", 40000}, listener, SocketOwner{SocketOwner::kUser, 1000}},
      // Row 1 is the same peer port connected elsewhere, row 3 the
      // listener's own side: neither is the peer's socket.
      {"only the row with both ends",
       kTable,
       {"127.0.0.1", 40000},
       {"127.0.0.1", 8081},
       SocketOwner{SocketOwner::kUser, 1001}},
      {"the listener's side is not the peer",
       kTable,
       {"127.0.0.1", 8080},
       {"127.0.0.1", 40000},
       SocketOwner{SocketOwner::kUser, 0}},
      {"TIME_WAIT reads uid 0 but belongs to nobody",
       kTable,
       {"127.0.0.1", 40001},
       listener,
       SocketOwner{SocketOwner::kNone, 0}},
      {"closed by its program", kTable, {"127.0.0.1", 40002}, listener, SocketOwner{SocketOwner::kNone, 0}},
      {"a row that does not read", kTable, {"127.0.0.1", 40003}, listener, std::nullopt},
      {"no such connection", kTable, {"127.0.0.1", 40009}, listener, std::nullopt},
      {"IPv6", kTable6, {"::1", 40000}, {"::1", 8080}, SocketOwner{SocketOwner::kUser, 1003}},
      {"an IPv4 peer on a dual-stack socket",
       kTable6,
       {"127.0.0.1", 40004},
       listener,
       SocketOwner{SocketOwner::kUser, 1004}},
      {"not an address", kTable, {"localhost", 40000}, listener, std::nullopt},
      {"empty table", "", {"127.0.0.1", 40000}, listener, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = OwnerInTable(c.table, c.peer, c.local);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(*got == *c.want) << c.name << ": kind " << got->Kind << " uid " << got->UID;
    }
  }
}

// A listener on a loopback address and the two ends of connections to it.
class Loopback {
 public:
  explicit Loopback(int family) : family_(family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa = address(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), length()) != 0 || listen(fd_, 8) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  }
  ~Loopback() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string ip() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  TCPEndpoint listener() const { return {ip(), port_}; }

  // A client socket connected to the listener; its port in *port.
  int Connect(int* port) const {
    int c = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa = address(port_);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), length()) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(c, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
    return c;
  }
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  sockaddr_storage address(int port) const {
    sockaddr_storage sa{};
    if (family_ == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(static_cast<uint16_t>(port));
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return sa;
  }
  socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  int family_;
  int fd_ = -1;
  int port_ = 0;
};

TEST(PeerOwner, ALiveConnectionIsOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    Loopback l(family);
    if (!l.ok()) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    int port = 0;
    int c = l.Connect(&port);
    ASSERT_GE(c, 0);
    int s = l.Accept();
    SocketOwner got = PeerOwner({l.ip(), port}, l.listener());
    EXPECT_EQ(got.Kind, SocketOwner::kUser) << l.ip();
    EXPECT_EQ(got.UID, geteuid()) << l.ip();
    close(c);
    close(s);
  }
}

// A peer that closes or resets its socket before the answer leaves no live
// socket behind: the table shows it without its owner, or not at all.
TEST(PeerOwner, AConnectionLetGoOfBelongsToNobody) {
  Loopback l(AF_INET);
  ASSERT_TRUE(l.ok());
  struct Case {
    std::string name;
    bool reset;
  } cases[] = {{"closed", false}, {"reset", true}};
  for (const auto& c : cases) {
    int port = 0;
    int client = l.Connect(&port);
    ASSERT_GE(client, 0);
    int s = l.Accept();
    if (c.reset) {
      linger lg{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(client);
    SocketOwner got = PeerOwner({"127.0.0.1", port}, l.listener());
    EXPECT_EQ(got.Kind, SocketOwner::kNone) << c.name << ": uid " << got.UID;
    close(s);
  }
  EXPECT_EQ(PeerOwner({"127.0.0.1", 1}, l.listener()).Kind, SocketOwner::kNone);
}

TEST(PeerOwner, AnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  Loopback l(AF_INET);
  ASSERT_TRUE(l.ok());
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child connects as nobody and holds the connection until its
    // parent has looked.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int port = 0;
    int c = l.Connect(&port);
    if (c < 0) _exit(3);
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(4);
    char b;
    (void)!read(done[0], &b, 1);
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int s = l.Accept();
  SocketOwner got = PeerOwner({"127.0.0.1", port}, l.listener());
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(s);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got.Kind, SocketOwner::kUser);
  EXPECT_EQ(got.UID, 65534u);
}

}  // namespace
}  // namespace tav::platform
