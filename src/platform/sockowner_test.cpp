/*
 * Tests of the peer-owner lookup at two levels. Parsing checks feed hand-written table text to
 * OwnerInTable and hand-built netlink messages to ReadDiagReply. Live checks open loopback
 * connections and ask PeerOwner, TableOwner, DiagOwner and PeerOwnerVia about them. The live tests
 * share Loopback, which binds a listener to a port the kernel picks; each test connects, accepts,
 * and may close or reset the client before looking, so the lookups see real kernel state. kLookups
 * pairs the diagnostics path and the table path with names, so one loop checks both against the
 * same connection.
 */
#include "platform/sockowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "testutil/procio.h"

namespace tav::platform {
namespace {

// Compares the only two fields SocketOwner has, Kind and UID. It lives in this anonymous namespace
// so that EXPECT_TRUE can compare owners.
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

// In each case peer is the socket asked about and local is the listener's side. A row matches only
// when its local_address is peer and its rem_address is local. Row 0, the listener itself, matches
// nothing because its remote end is 00000000:0000. Row 7 is passed over because G is not a hex
// digit.
TEST(OwnerInTable, TheRowOfTheConnectionGivesItsOwner) {
  const TCPEndpoint listener{"127.0.0.1", 8080};
  struct Case {
    std::string name;
    const char* table;
    TCPEndpoint peer, local;
    // No value means no row was the connection; this is distinct from a row found with inode 0,
    // which reads as kNone.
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
  // The presence of a value is asserted first, so *c.want is dereferenced only when both sides
  // hold one.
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
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. On any
  // failure fd_ is -1 and ok() is false; a test may accept that for an IPv6 loopback the host
  // lacks.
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
    // The port read back is the client's ephemeral port, the peer port the lookups ask about. A
    // failed connect returns -1.
    int c = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa = address(port_);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), length()) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(c, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
    return c;
  }
  // Taking the pending connection makes the listener's side a socket of its own. The caller
  // already knows both ends, so no address is asked for.
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  // Port 0 is used for bind and port_ for connect. Only the sockaddr_in or sockaddr_in6 part of
  // the storage is filled, and length() tells the calls how much of it to read.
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

// The two ways of telling a connection's owner: the kernel's socket
// diagnostics (PeerOwner, where they answer, as they do here) and the
// tables they fall back on.
struct Lookup {
  const char* name;
  // Both lookups share this signature, so one loop can drive either of them.
  SocketOwner (*owner)(const TCPEndpoint& peer, const TCPEndpoint& local);
};
const Lookup kLookups[] = {{"diagnostics", PeerOwner}, {"tables", TableOwner}};

TEST(PeerOwner, ALiveConnectionIsOurs) {
  // The client's local port is the peer port. Both lookups must name this process's effective user
  // for IPv4 and, where it exists, IPv6.
  for (int family : {AF_INET, AF_INET6}) {
    Loopback l(family);
    if (!l.ok()) {
      // Only the IPv6 listener may be missing; a failing IPv4 loopback is an error.
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    int port = 0;
    int c = l.Connect(&port);
    ASSERT_GE(c, 0);
    int s = l.Accept();
    for (const Lookup& lookup : kLookups) {
      SocketOwner got = lookup.owner({l.ip(), port}, l.listener());
      EXPECT_EQ(got.Kind, SocketOwner::kUser) << lookup.name << " " << l.ip();
      EXPECT_EQ(got.UID, geteuid()) << lookup.name << " " << l.ip();
    }
    close(c);
    close(s);
  }
}

// A peer that closes or resets its socket before the answer leaves no live
// socket behind: the kernel shows it without its owner, or not at all.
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
    // SO_LINGER on with a zero timeout makes close abort the connection with a reset. The client
    // socket then disappears instead of lingering with inode 0. Both lookups must still read
    // kNone: the diagnostics through kMissing, the tables through a row with inode 0 or no row at
    // all.
    if (c.reset) {
      linger lg{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(client);
    for (const Lookup& lookup : kLookups) {
      SocketOwner got = lookup.owner({"127.0.0.1", port}, l.listener());
      EXPECT_EQ(got.Kind, SocketOwner::kNone) << lookup.name << " " << c.name << ": uid " << got.UID;
    }
    close(s);
  }
  // Port 1 is no peer of this listener. The kernel has no such socket, and that must read as
  // kNone, not kUnknown.
  for (const Lookup& lookup : kLookups) {
    EXPECT_EQ(lookup.owner({"127.0.0.1", 1}, l.listener()).Kind, SocketOwner::kNone) << lookup.name;
  }
}

TEST(PeerOwner, AnotherUsersConnection) {
  // Setting the child's user and group needs root, so the test is skipped for anyone else.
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
    // The port goes over the ready pipe only after connect has succeeded. The parent therefore
    // never accepts or looks before the connection exists.
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(4);
    char b;
    (void)!read(done[0], &b, 1);
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int s = l.Accept();
  SocketOwner got[2];
  // Both lookups run before the child is released; once it exits, its socket closes and would read
  // as kNone.
  for (int i = 0; i < 2; ++i) got[i] = kLookups[i].owner({"127.0.0.1", port}, l.listener());
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(s);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // Exit code 2, 3 or 4 names the child step that failed; 0 means it held the connection as asked.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].Kind, SocketOwner::kUser) << kLookups[i].name;
    EXPECT_EQ(got[i].UID, 65534u) << kLookups[i].name;
  }
}

// The kernel answers for the one socket: a live one with its owner, one it
// does not have as missing (told apart from diagnostics it lacks); and
// PeerOwner, with that answer, reads no socket table.
TEST(DiagOwner, TheKernelAnswersForTheOneSocket) {
  Loopback l(AF_INET);
  ASSERT_TRUE(l.ok());
  int port = 0;
  int c = l.Connect(&port);
  ASSERT_GE(c, 0);
  int s = l.Accept();
  int gone_port = 0;
  int gone = l.Connect(&gone_port);
  ASSERT_GE(gone, 0);
  int gone_s = l.Accept();
  // The second connection is reset, so the kernel drops its peer socket. DiagOwner must report it
  // as kMissing, not as refused.
  linger lg{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(gone);

  const uint64_t before = testutil::BytesRead();
  // Fifty rounds magnify any table read. Each read covers two tables of at least about 150 bytes,
  // so even one read per round would total about 15,000 bytes, far past the 4096 bound below.
  for (int round = 0; round < 50; ++round) {
    DiagAnswer live = DiagOwner({"127.0.0.1", port}, l.listener());
    ASSERT_EQ(live.Kind, DiagAnswer::kFound);
    EXPECT_EQ(live.Owner.Kind, SocketOwner::kUser);
    EXPECT_EQ(live.Owner.UID, geteuid());
    // The listener's own side of the connection is a socket of its own.
    EXPECT_EQ(DiagOwner(l.listener(), {"127.0.0.1", port}).Kind, DiagAnswer::kFound);
    EXPECT_EQ(DiagOwner({"127.0.0.1", gone_port}, l.listener()).Kind, DiagAnswer::kMissing);
    // Port 1 gets ENOENT. The empty dump that follows shows the kernel has TCP diagnostics, so the
    // answer is kMissing.
    EXPECT_EQ(DiagOwner({"127.0.0.1", 1}, l.listener()).Kind, DiagAnswer::kMissing);
    EXPECT_EQ(PeerOwner({"127.0.0.1", port}, l.listener()).UID, geteuid());
    EXPECT_EQ(PeerOwner({"127.0.0.1", gone_port}, l.listener()).Kind, SocketOwner::kNone);
  }
  // A table read is at least its header line of about 150 bytes, and a
  // round that read tables would read two at the least.
  EXPECT_LT(testutil::BytesRead() - before, 4096u);
  close(c);
  close(s);
  close(gone_s);
}

// Only diagnostics that are refused send the lookup to the tables; what
// they answer, found or missing, is the answer.
TEST(PeerOwnerVia, TheTablesAreReadOnlyWhereTheDiagnosticsAreRefused) {
  Loopback l(AF_INET);
  ASSERT_TRUE(l.ok());
  int port = 0;
  int c = l.Connect(&port);
  ASSERT_GE(c, 0);
  int s = l.Accept();
  struct Case {
    std::string name;
    DiagAnswer answer;
    SocketOwner want;
  } cases[] = {
      // The tables show the live connection as ours.
      {"refused", {DiagAnswer::kRefused, {}}, {SocketOwner::kUser, geteuid()}},
      {"missing", {DiagAnswer::kMissing, {}}, {SocketOwner::kNone, 0}},
      {"found", {DiagAnswer::kFound, {SocketOwner::kUser, 4242}}, {SocketOwner::kUser, 4242}},
      {"found let go of", {DiagAnswer::kFound, {SocketOwner::kNone, 0}}, {SocketOwner::kNone, 0}},
  };
  // The lambda records what it was asked, to show that both ends reach diag unchanged. Only
  // "refused" goes on to TableOwner, which finds the live connection. The 4242 in "found" is
  // returned exactly as given, with no table consulted.
  for (const auto& tc : cases) {
    TCPEndpoint peer_asked, local_asked;
    SocketOwner got = PeerOwnerVia(
        [&](const TCPEndpoint& peer, const TCPEndpoint& local) {
          peer_asked = peer;
          local_asked = local;
          return tc.answer;
        },
        {"127.0.0.1", port}, l.listener());
    EXPECT_TRUE(got == tc.want) << tc.name << ": kind " << got.Kind << " uid " << got.UID;
    EXPECT_EQ(peer_asked.Port, port) << tc.name;
    EXPECT_EQ(local_asked.Port, l.listener().Port) << tc.name;
  }
  close(c);
  close(s);
}

// Answers of the kernel, as bytes: a header, then the payload.
std::string message(uint16_t type, uint32_t seq, const std::string& payload, int extra_length = 0) {
  nlmsghdr h{};
  // With ours, an extra_length of 4 claims 4 bytes past the end. -(ours.size())-8 gives
  // NLMSG_HDRLEN-8, a length short of a header.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size() + extra_length);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  // Pads or trims the header to NLMSG_HDRLEN, which is where readReply expects the payload to
  // begin.
  out.resize(NLMSG_HDRLEN);
  return out + payload;
}

// The 24 zero bytes after the inet_diag_msg stand for trailing data. readReply reads only sizeof
// msg, so they must not affect the result. With AF_UNIX, inet_pton fails and leaves zero
// addresses, so only the family check can reject that case.
std::string entry(int family, const char* src, int sport, const char* dst, int dport, uint32_t uid, uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<uint8_t>(family);
  m.id.idiag_sport = htons(static_cast<uint16_t>(sport));
  m.id.idiag_dport = htons(static_cast<uint16_t>(dport));
  inet_pton(family, src, m.id.idiag_src);
  inet_pton(family, dst, m.id.idiag_dst);
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m) + std::string(24, '\0');
}

// The error number in this machine's byte order, the order readReply copies it in. The kernel
// sends errors as negative numbers, and readReply negates them into Errno.
std::string errorCode(int32_t code) { return std::string(reinterpret_cast<const char*>(&code), sizeof code); }

// Each field is checked before it is read: the length against the bytes
// that came, the sequence number against the request's, the type and the
// family against the ones known; an entry of another socket is told apart.
TEST(ReadDiagReply, ChecksEveryFieldBeforeItIsRead) {
  // Both ends are IPv4, so an entry matches only as AF_INET or as AF_INET6 with mapped addresses.
  const TCPEndpoint peer{"127.0.0.1", 40000}, local{"127.0.0.1", 8080};
  const std::string ours = entry(AF_INET, "127.0.0.1", 40000, "127.0.0.1", 8080, 1000, 77);
  const std::string whole = message(SOCK_DIAG_BY_FAMILY, 7, ours);
  struct Case {
    std::string name, answer;
    enum DiagReply::Kind kind;
    SocketOwner owner;
    int err;
  } cases[] = {
      {"the entry asked for", whole, DiagReply::kEntry, {SocketOwner::kUser, 1000}, 0},
      {"let go of (inode 0)",
       message(SOCK_DIAG_BY_FAMILY, 7, entry(AF_INET, "127.0.0.1", 40000, "127.0.0.1", 8080, 0, 0)),
       DiagReply::kEntry,
       {SocketOwner::kNone, 0},
       0},
      {"a dual-stack socket",
       message(SOCK_DIAG_BY_FAMILY, 7, entry(AF_INET6, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 8080, 1001, 78)),
       DiagReply::kEntry,
       {SocketOwner::kUser, 1001},
       0},
      {"a listener on the peer's port",
       message(SOCK_DIAG_BY_FAMILY, 7, entry(AF_INET, "127.0.0.1", 40000, "0.0.0.0", 0, 1002, 79)),
       DiagReply::kOther,
       {},
       0},
      {"another peer port",
       message(SOCK_DIAG_BY_FAMILY, 7, entry(AF_INET, "127.0.0.1", 40001, "127.0.0.1", 8080, 1002, 79)),
       DiagReply::kOther,
       {},
       0},
      {"no such socket",
       message(NLMSG_ERROR, 7, errorCode(-ENOENT) + std::string(16, '\0')),
       DiagReply::kError,
       {},
       ENOENT},
      {"refused", message(NLMSG_ERROR, 7, errorCode(-EPERM)), DiagReply::kError, {}, EPERM},
      {"the end of a dump", message(NLMSG_DONE, 7, errorCode(0)), DiagReply::kEnd, {}, 0},
      {"another request's answer", message(SOCK_DIAG_BY_FAMILY, 8, ours), DiagReply::kBad, {}, 0},
      {"cut short", whole.substr(0, whole.size() - 10), DiagReply::kBad, {}, 0},
      {"a length past the bytes", message(SOCK_DIAG_BY_FAMILY, 7, ours, 4), DiagReply::kBad, {}, 0},
      {"a length short of a header",
       message(SOCK_DIAG_BY_FAMILY, 7, ours, -static_cast<int>(ours.size()) - 8),
       DiagReply::kBad,
       {},
       0},
      {"an entry too short", message(SOCK_DIAG_BY_FAMILY, 7, ours.substr(0, 40)), DiagReply::kBad, {}, 0},
      {"an unknown family",
       message(SOCK_DIAG_BY_FAMILY, 7, entry(AF_UNIX, "127.0.0.1", 40000, "127.0.0.1", 8080, 1000, 77)),
       DiagReply::kBad,
       {},
       0},
      {"an unknown type", message(99, 7, ours), DiagReply::kBad, {}, 0},
      {"an error without its number", message(NLMSG_ERROR, 7, "\x01\x02"), DiagReply::kBad, {}, 0},
      {"a positive error", message(NLMSG_ERROR, 7, errorCode(5)), DiagReply::kBad, {}, 0},
      {"nothing", "", DiagReply::kBad, {}, 0},
  };
  // Owner is checked only for kEntry and Errno only for kError and kEnd, the kinds that set them.
  for (const auto& c : cases) {
    DiagReply got = ReadDiagReply(c.answer, 7, peer, local);
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    if (c.kind == DiagReply::kEntry) {
      EXPECT_TRUE(got.Owner == c.owner) << c.name << ": uid " << got.Owner.UID;
    }
    if (c.kind == DiagReply::kError || c.kind == DiagReply::kEnd) {
      EXPECT_EQ(got.Errno, c.err) << c.name;
    }
  }
  // Sequence number 3 shows that the number compared is the one passed in, not a fixed 7. Native
  // IPv6 ends match an AF_INET6 entry byte for byte.
  DiagReply v6 = ReadDiagReply(message(SOCK_DIAG_BY_FAMILY, 3, entry(AF_INET6, "::1", 40000, "::1", 8080, 1003, 80)), 3,
                               {"::1", 40000}, {"::1", 8080});
  EXPECT_EQ(v6.Kind, DiagReply::kEntry);
  EXPECT_EQ(v6.Owner.UID, 1003u);
}

}  // namespace
}  // namespace tav::platform
