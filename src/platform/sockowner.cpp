#include "platform/sockowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/scope.h"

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

// Reads a table line by line until the connection's row: a busy machine's
// table may be large, and only one row is wanted. A line is kept to 1 KiB,
// several times a row.
enum class Scan { kUnreadable, kFound, kMissing };

Scan scanTable(const char* path, const Address& peer, int peer_port, const Address& local, int local_port,
               SocketOwner* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Scan::kUnreadable;
  base::ScopeExit closer([fd] { ::close(fd); });
  constexpr std::size_t kMaxLine = 1024;
  std::string line;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Scan::kUnreadable;
    if (n == 0) break;
    for (std::string_view chunk(buf, static_cast<std::size_t>(n)); !chunk.empty();) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() < kMaxLine) line.append(piece.substr(0, kMaxLine - line.size()));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (auto owner = ownerInRow(line, peer, peer_port, local, local_port)) {
        *out = *owner;
        return Scan::kFound;
      }
      line.clear();
    }
  }
  if (auto owner = ownerInRow(line, peer, peer_port, local, local_port)) {
    *out = *owner;
    return Scan::kFound;
  }
  return Scan::kMissing;
}

}  // namespace

std::optional<SocketOwner> OwnerInTable(std::string_view table, const TCPEndpoint& peer, const TCPEndpoint& local) {
  auto p = parseIP(peer.IP);
  auto l = parseIP(local.IP);
  if (!p || !l) return std::nullopt;
  while (!table.empty()) {
    std::size_t nl = table.find('\n');
    if (auto owner = ownerInRow(table.substr(0, nl), *p, peer.Port, *l, local.Port)) return owner;
    if (nl == std::string_view::npos) break;
    table.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

SocketOwner PeerOwner(const TCPEndpoint& peer, const TCPEndpoint& local) {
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

}  // namespace tav::platform
