// A small HTTP/1.1 server on a loopback port, for a browser that hands the
// program something back (the sign-in callback). One request per
// connection, bounded in size and in time per connection; no keep-alive.
//
//   auto srv = platform::LoopbackServer::Listen();     // 127.0.0.1, else [::1]
//   (*srv)->Serve([](const platform::HTTPRequest& r) { return platform::HTTPResponse{200, {}, "ok"}; });
//   ... (*srv)->Address() is "127.0.0.1:43817" ...
//   (*srv)->Shutdown(std::chrono::seconds(2));
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/sockowner.h"

namespace tav::platform {

struct HTTPRequest {
  std::string Method;
  std::string Target;  // as sent
  std::string Path;    // the target before "?"
  std::string Query;   // after "?", raw
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // at most the body limit
  bool BodyTooLarge = false;
  bool Malformed = false;  // the body could not be framed (chunked, a bad length)

  // The first value of a header, name without case; empty when absent.
  std::string Header(const std::string& name) const;
};

struct HTTPResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

// Decides, right after the accept, whether a connection is served, from its
// two ends: the peer's and the listener's. A connection refused is reset at
// once; nothing of it is read, and it holds no slot.
using AdmitFunc = std::function<bool(const TCPEndpoint& peer, const TCPEndpoint& local)>;

// The limits hold per connection, not per read: a client that sends a byte
// now and then is cut off all the same when its time is up.
struct ServeLimits {
  std::size_t MaxHeaderBytes = 8192;
  std::size_t MaxBodyBytes = 16384;
  std::chrono::milliseconds ReadHeaderTimeout{10000};  // from the accept to the end of the headers
  std::chrono::milliseconds ReadTimeout{10000};        // from the accept to the end of the body
  std::chrono::milliseconds WriteTimeout{10000};       // for writing the whole answer
  int MaxConnections = 16;                             // served at once; more wait in the backlog
};

class LoopbackServer {
 public:
  ~LoopbackServer();
  // Listens on 127.0.0.1 port 0, else on [::1] port 0. When both fail, the
  // two errors one per line.
  static base::Result<std::unique_ptr<LoopbackServer>> Listen();
  // "127.0.0.1:<port>" or "[::1]:<port>".
  const std::string& Address() const { return address_; }
  // Starts serving in a background task; with admit, only the connections
  // it takes.
  void Serve(HTTPHandler handler, ServeLimits limits = {}, AdmitFunc admit = {});
  // Stops accepting, waits up to grace for requests being answered, then
  // cuts the rest off, and closes the listener.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  LoopbackServer(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  struct shared;
  int fd_;
  std::string address_;
  std::shared_ptr<shared> state_;
  std::thread acceptor_;
};

}  // namespace tav::platform
