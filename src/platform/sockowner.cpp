#include "platform/sockowner.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/io.h"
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
