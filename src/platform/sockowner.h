// Who holds the other end of a TCP connection on this machine.
//
// A loopback listener asks the kernel which user owns the socket that
// connected to it: the socket whose local address is the peer's address and
// port, and whose remote address is the listener's side. The kernel's socket
// diagnostics (a netlink request for that one socket) answer it without a
// table being read, and any user may ask them; where they are refused, the
// socket tables (/proc/net/tcp and /proc/net/tcp6) are read instead.
//
//   platform::SocketOwner owner = platform::PeerOwner(peer, local);   // right after the accept
//   if (owner.Kind == platform::SocketOwner::kUser && owner.UID != ::geteuid()) ... refuse ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
    kUnknown,  // neither the diagnostics nor the tables can be asked here
    kUser,     // a live socket of the user UID
    kNone,     // no live socket: the peer closed or reset it, so no user holds it
  };
  Kind Kind = kUnknown;
  uid_t UID = 0;
};

// What the socket diagnostics tell of the socket at peer connected to local.
struct DiagAnswer {
  enum Kind {
    kRefused,  // they cannot be asked here, or gave no answer that reads
    kFound,    // the kernel has the socket: Owner
    kMissing,  // the kernel has no such socket
  };
  Kind Kind = kRefused;
  SocketOwner Owner;
};

// Asks the kernel's socket diagnostics for the socket at peer connected to
// local: one request on a netlink socket of its own, answered within a
// second. A socket the peer has let go of (closed and waiting out the
// connection's end, or in TIME_WAIT: inode 0) belongs to nobody.
DiagAnswer DiagOwner(const TCPEndpoint& peer, const TCPEndpoint& local);

// One message of the kernel's answer to the request with sequence number
// seq, read.
struct DiagReply {
  enum Kind {
    kBad,    // not a whole message answering the request
    kEntry,  // the entry of the socket at peer connected to local: Owner
    kOther,  // the entry of another socket (a listener on the peer's port)
    kError,  // the kernel's error for the request: Errno
    kEnd,    // the end of a dump, with the dump's error in Errno (0: none)
  };
  Kind Kind = kBad;
  int Errno = 0;
  SocketOwner Owner;
};
DiagReply ReadDiagReply(std::string_view answer, uint32_t seq, const TCPEndpoint& peer, const TCPEndpoint& local);

// The owner from the socket tables, as they show it now: kUnknown when
// neither table can be read, kNone when the tables that read do not list
// the connection. A table is read up to 32 MiB.
SocketOwner TableOwner(const TCPEndpoint& peer, const TCPEndpoint& local);

// The owner of the socket at peer that is connected to local: what the
// socket diagnostics answer, or, where they are refused, what the tables
// show.
SocketOwner PeerOwner(const TCPEndpoint& peer, const TCPEndpoint& local);

// PeerOwner with the diagnostics asked through diag.
using DiagFunc = std::function<DiagAnswer(const TCPEndpoint& peer, const TCPEndpoint& local)>;
SocketOwner PeerOwnerVia(const DiagFunc& diag, const TCPEndpoint& peer, const TCPEndpoint& local);

// The owner that one table's text gives for the connection, or nothing
// when no row of the text is that connection. Lines that do not read as
// rows are passed over.
std::optional<SocketOwner> OwnerInTable(std::string_view table, const TCPEndpoint& peer, const TCPEndpoint& local);

}  // namespace tav::platform
