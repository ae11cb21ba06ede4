// Who holds the other end of a TCP connection on this machine.
//
// A loopback listener learns from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) which user owns the socket that
// connected to it: the row whose local address is the peer's address and
// port, and whose remote address is the listener's side, carries its uid.
//
//   platform::SocketOwner owner = platform::PeerOwner(peer, local);   // right after the accept
//   if (owner.Kind == platform::SocketOwner::kUser && owner.UID != ::geteuid()) ... refuse ...
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tav::platform {

// One end of a TCP connection: its address as text ("127.0.0.1", "::1")
// and its port.
struct TCPEndpoint {
  std::string IP;
  int Port = 0;
};

struct SocketOwner {
  enum Kind {
    kUnknown,  // the tables cannot be read here
    kUser,     // a live socket of the user UID
    kNone,     // no live socket: the peer closed or reset it, so no user holds it
  };
  Kind Kind = kUnknown;
  uid_t UID = 0;
};

// The owner of the socket at peer that is connected to local, as the
// kernel's tables show it now. A row the peer has let go of (inode 0: closed
// and waiting out the connection's end, or in TIME_WAIT, where the uid
// reads 0) belongs to nobody.
SocketOwner PeerOwner(const TCPEndpoint& peer, const TCPEndpoint& local);

// The owner that one table's text gives for the connection, or nothing
// when no row of the text is that connection. Lines that do not read as
// rows are passed over.
std::optional<SocketOwner> OwnerInTable(std::string_view table, const TCPEndpoint& peer, const TCPEndpoint& local);

}  // namespace tav::platform
