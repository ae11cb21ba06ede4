#include "platform/sockowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/io.h"
#include "base/scope.h"
#include "platform/openfile.h"

namespace tav::platform {

namespace {

// An address as IPv6 bytes: an IPv4 address in its mapped form
// (::ffff:a.b.c.d), as a dual-stack socket shows it in the tcp6 table.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseIP(const std::string& text) {
  Address a{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

// A whole field as a number in base 16 or 10; nothing for anything else.
template <class T>
std::optional<T> parseNumber(std::string_view s, int base) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Endpoint {
  Address ip;
  int port;
};

// A table's "ADDR:PORT": the address as the kernel prints it, each 32-bit
// word of the address in network order read as a number of this machine,
// in hex; the port in hex.
std::optional<Endpoint> parseTableEndpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  auto port = parseNumber<uint32_t>(text.substr(colon + 1), 16);
  if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  unsigned char raw[16];
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    auto word = parseNumber<uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(raw + 4 * w, &*word, 4);
  }
  Endpoint e{{}, static_cast<int>(*port)};
  if (hex.size() == 8) {
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, raw, 4);
  } else {
    std::memcpy(e.ip.data(), raw, 16);
  }
  return e;
}

bool same(const Endpoint& row, const Address& ip, int port) { return row.ip == ip && row.port == port; }

// The owner one row gives, when the row is the connection. The columns:
// sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode.
std::optional<SocketOwner> ownerInRow(std::string_view line, const Address& peer, int peer_port, const Address& local,
                                      int local_port) {
  std::string_view cols[10];
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size() && n < 10;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) cols[n++] = line.substr(start, i - start);
  }
  if (n < 10) return std::nullopt;
  auto here = parseTableEndpoint(cols[1]);
  auto there = parseTableEndpoint(cols[2]);
  if (!here || !there || !same(*here, peer, peer_port) || !same(*there, local, local_port)) return std::nullopt;
  auto uid = parseNumber<uint32_t>(cols[7], 10);
  auto inode = parseNumber<uint64_t>(cols[9], 10);
  if (!uid || !inode) return std::nullopt;
  if (*inode == 0) return SocketOwner{SocketOwner::kNone, 0};
  return SocketOwner{SocketOwner::kUser, static_cast<uid_t>(*uid)};
}

// The owner that the first row of text which is the connection gives.
std::optional<SocketOwner> ownerInText(std::string_view text, const Address& peer, int peer_port, const Address& local,
                                       int local_port) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (auto owner = ownerInRow(text.substr(0, nl), peer, peer_port, local, local_port)) return owner;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// A table is read up to this size, room for about 200,000 connections; a
// row past it is not seen, so its connection counts as not listed.
constexpr std::size_t kMaxTable = 32 << 20;

enum class Scan { kUnreadable, kFound, kMissing };

Scan scanTable(const char* path, const Address& peer, int peer_port, const Address& local, int local_port,
               SocketOwner* out) {
  auto file = OpenRead(path);
  if (!file.ok()) return Scan::kUnreadable;
  auto text = base::ReadPrefix(*file, kMaxTable);
  if (!text.ok()) return Scan::kUnreadable;
  // A row cut at the cap is not read.
  if (text->size() == kMaxTable) text->resize(text->rfind('\n') + 1);
  auto owner = ownerInText(*text, peer, peer_port, local, local_port);
  if (!owner) return Scan::kMissing;
  *out = *owner;
  return Scan::kFound;
}

}  // namespace

std::optional<SocketOwner> OwnerInTable(std::string_view table, const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto p = parseIP(peer.IP);
  auto l = parseIP(local.IP);
  if (!p || !l) return std::nullopt;
  return ownerInText(table, *p, peer.Port, *l, local.Port);
}

SocketOwner TableOwner(const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto p = parseIP(peer.IP);
  auto l = parseIP(local.IP);
  if (!p || !l) return {};
  // A table that changes while it is read may pass over a row, so a
  // connection not seen is looked for once more before it counts as gone.
  bool readable = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      SocketOwner owner;
      switch (scanTable(path, *p, peer.Port, *l, local.Port, &owner)) {
        case Scan::kFound: return owner;
        case Scan::kMissing: readable = true; break;
        case Scan::kUnreadable: break;
      }
    }
    if (!readable) return {};
  }
  return SocketOwner{SocketOwner::kNone, 0};
}

namespace {

// The two ends of a connection as the diagnostics name them.
struct Ends {
  Address peer;
  int peer_port;
  Address local;
  int local_port;
};

std::optional<Ends> endsOf(const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto p = parseIP(peer.IP);
  auto l = parseIP(local.IP);
  auto port = [](int n) { return n >= 0 && n <= 0xffff; };
  if (!p || !l || !port(peer.Port) || !port(local.Port)) return std::nullopt;
  return Ends{*p, peer.Port, *l, local.Port};
}

bool isIPv4(const Address& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kMapped, sizeof kMapped) == 0;
}

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// The request for one TCP socket by its two ends: the socket whose source is
// the peer and whose destination is the listener's side. Two IPv4 ends are
// asked for as IPv4; the kernel finds a dual-stack socket among them too.
DiagRequest exactRequest(const Ends& e, uint32_t seq) {
  DiagRequest r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST;
  r.head.nlmsg_seq = seq;
  const bool v4 = isIPv4(e.peer) && isIPv4(e.local);
  r.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = ~0u;
  r.body.id.idiag_sport = htons(static_cast<uint16_t>(e.peer_port));
  r.body.id.idiag_dport = htons(static_cast<uint16_t>(e.local_port));
  std::size_t from = v4 ? 12 : 0;
  std::memcpy(r.body.id.idiag_src, e.peer.data() + from, 16 - from);
  std::memcpy(r.body.id.idiag_dst, e.local.data() + from, 16 - from);
  r.body.id.idiag_cookie[0] = r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// A dump of the sockets in no state: it lists none and walks no table,
// and ends without an error wherever the kernel has TCP diagnostics.
DiagRequest emptyDump(int family, uint32_t seq) {
  DiagRequest r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.head.nlmsg_seq = seq;
  r.body.sdiag_family = static_cast<uint8_t>(family);
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = 0;
  r.body.id.idiag_cookie[0] = r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

DiagReply readReply(std::string_view answer, uint32_t seq, const Ends& e) {
  DiagReply bad;
  nlmsghdr head;
  if (answer.size() < sizeof head) return bad;
  std::memcpy(&head, answer.data(), sizeof head);
  if (head.nlmsg_len < NLMSG_HDRLEN || head.nlmsg_len > answer.size() || head.nlmsg_seq != seq) return bad;
  std::string_view payload = answer.substr(NLMSG_HDRLEN, head.nlmsg_len - NLMSG_HDRLEN);
  switch (head.nlmsg_type) {
    case NLMSG_ERROR:
    case NLMSG_DONE: {
      int32_t error;
      if (payload.size() < sizeof error) return bad;
      std::memcpy(&error, payload.data(), sizeof error);
      if (error > 0 || error == INT32_MIN) return bad;
      DiagReply r;
      r.Kind = head.nlmsg_type == NLMSG_ERROR ? DiagReply::kError : DiagReply::kEnd;
      r.Errno = -error;
      return r;
    }
    case SOCK_DIAG_BY_FAMILY: {
      inet_diag_msg msg;
      if (payload.size() < sizeof msg) return bad;
      std::memcpy(&msg, payload.data(), sizeof msg);
      Address src{}, dst{};
      if (msg.idiag_family == AF_INET) {
        src[10] = src[11] = dst[10] = dst[11] = 0xff;
        std::memcpy(src.data() + 12, msg.id.idiag_src, 4);
        std::memcpy(dst.data() + 12, msg.id.idiag_dst, 4);
      } else if (msg.idiag_family == AF_INET6) {
        std::memcpy(src.data(), msg.id.idiag_src, 16);
        std::memcpy(dst.data(), msg.id.idiag_dst, 16);
      } else {
        return bad;
      }
      DiagReply r;
      if (src != e.peer || ntohs(msg.id.idiag_sport) != e.peer_port || dst != e.local ||
          ntohs(msg.id.idiag_dport) != e.local_port) {
        r.Kind = DiagReply::kOther;
        return r;
      }
      r.Kind = DiagReply::kEntry;
      r.Owner = msg.idiag_inode == 0 ? SocketOwner{SocketOwner::kNone, 0}
                                     : SocketOwner{SocketOwner::kUser, static_cast<uid_t>(msg.idiag_uid)};
      return r;
    }
    default: return bad;
  }
}

// An answer is read up to this size; one socket's entry is a few hundred
// bytes.
constexpr std::size_t kMaxAnswer = 8192;

// Sends one request to the kernel and reads the first message of its
// answer into buf: the answer's length, or -1 when it could not be sent, no
// answer came in time, it did not fit or it did not come from the kernel.
ssize_t ask(int fd, const DiagRequest& req, char* buf) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof req)) return -1;
  for (int tries = 0; tries < 4; ++tries) {
    sockaddr_nl from{};
    iovec iov{buf, kMaxAnswer};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (m.msg_flags & MSG_TRUNC) || from.nl_pid != 0) return -1;
    return n;
  }
  return -1;
}

}  // namespace

DiagReply ReadDiagReply(std::string_view answer, uint32_t seq, const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto e = endsOf(peer, local);
  if (!e) return {};
  return readReply(answer, seq, *e);
}

DiagAnswer DiagOwner(const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto e = endsOf(peer, local);
  if (!e) return {};
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  base::ScopeExit close_fd([fd] { ::close(fd); });
  timeval limit{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return {};
  }
  alignas(nlmsghdr) char buf[kMaxAnswer];
  const DiagRequest req = exactRequest(*e, 1);
  ssize_t n = ask(fd, req, buf);
  if (n < 0) return {};
  DiagReply reply = readReply(std::string_view(buf, static_cast<std::size_t>(n)), 1, *e);
  switch (reply.Kind) {
    case DiagReply::kEntry: return {DiagAnswer::kFound, reply.Owner};
    // The kernel looks for a connection first, then for a listener on its
    // port: another socket means there is no such connection.
    case DiagReply::kOther: return {DiagAnswer::kMissing, {}};
    case DiagReply::kError:
      if (reply.Errno == ENOENT) break;
      return {};
    default: return {};
  }
  // "No such socket" is also the answer of a kernel without TCP
  // diagnostics; an empty dump tells the two apart.
  n = ask(fd, emptyDump(req.body.sdiag_family, 2), buf);
  if (n < 0) return {};
  reply = readReply(std::string_view(buf, static_cast<std::size_t>(n)), 2, *e);
  if (reply.Kind == DiagReply::kEnd && reply.Errno == 0) return {DiagAnswer::kMissing, {}};
  return {};
}

SocketOwner PeerOwnerVia(const DiagFunc& diag, const TCPEndpoint& peer, const TCPEndpoint& local) {
  DiagAnswer answer = diag(peer, local);
  switch (answer.Kind) {
    case DiagAnswer::kFound: return answer.Owner;
    case DiagAnswer::kMissing: return SocketOwner{SocketOwner::kNone, 0};
    case DiagAnswer::kRefused: break;
  }
  return TableOwner(peer, local);
}

SocketOwner PeerOwner(const TCPEndpoint& peer, const TCPEndpoint& local) {
  return PeerOwnerVia(DiagOwner, peer, local);
}

}  // namespace tav::platform
