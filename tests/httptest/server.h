// A recording HTTP(S) server for tests, listening on 127.0.0.1 on a free
// port inside the test process. It records every request (method, raw
// target, headers as received, body, client port) and answers from a
// script: status sequences, headers such as Retry-After or Location, bodies
// of any size, and faults (a cut or reset connection, a body cut short, an
// answer or a body that stalls until released).
//
//   httptest::Server srv;
//   srv.On("/api/repos", {httptest::Reply::Of(503).With("Retry-After", "0"),
//                         httptest::Reply::Text("[]")});
//   ... send requests to srv.URL() + "/api/repos" ...
//   EXPECT_EQ(srv.Requests().size(), 2u);
//
// Routes match the raw target's path (up to "?"), never a decoded path, so
// "%2F" inside a segment stays what it is. Stopping (or destroying) the
// server releases every stall, so a stalled test never hangs its teardown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tav::httptest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct Recorded {
  std::string Method;
  std::string Target;  // the raw request target ("/a%2Fb?x=1", or absolute through a proxy)
  Fields Headers;      // as received, in order, names as sent
  std::string Body;
  int RemotePort = 0;  // the client's port: one per connection

  // The target up to "?".
  std::string Path() const;
  // The first value of a header, matched without case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Fault {
    kNone,
    kCut,        // close the connection without an answer
    kReset,      // reset the connection without an answer
    kCutBody,    // announce the whole body, send Sent bytes of it, close
    kStall,      // wait until released (or stopped), then answer
    kStallBody,  // send the headers and Sent bytes, wait until released, then the rest
  };

  int Status = 200;
  Fields Headers;
  std::string Body;
  Fault fault = Fault::kNone;
  std::size_t Sent = 0;

  static Reply Of(int status, std::string body = {});
  static Reply Text(std::string body, int status = 200);
  static Reply Redirect(int status, std::string location);
  static Reply Cut();
  static Reply Reset();
  static Reply CutBody(std::string body, std::size_t sent);
  static Reply Stall(Reply then);
  static Reply StallBody(std::string body, std::size_t sent);
  Reply& With(std::string name, std::string value) &;
  Reply&& With(std::string name, std::string value) &&;
};

// A test certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it, as PEM files in a directory of the caller's.
struct TestCA {
  std::string CAFile;    // the authority's certificate
  std::string CertFile;  // the server's certificate
  std::string KeyFile;   // the server's private key

  // The server certificate's names and validity (seconds from now).
  struct CertOptions {
    std::string SubjectAltName = "DNS:localhost,IP:127.0.0.1";
    long NotBefore = -3600;
    long NotAfter = 2 * 24 * 3600;
  };
  // Generates fresh keys (P-256) and certificates into dir.
  static TestCA Make(const std::string& dir);
  static TestCA Make(const std::string& dir, const CertOptions& opts);
};

class Server {
 public:
  // A plain-HTTP listener.
  Server();
  // A TLS listener with the server certificate of ca.
  explicit Server(const TestCA& ca);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" (https for a TLS listener).
  std::string URL() const;
  int Port() const { return port_; }

  // Answers requests for path with the replies in turn; the last repeats.
  void On(const std::string& path, std::vector<Reply> replies);
  void On(const std::string& path, Reply reply) { On(path, std::vector<Reply>{std::move(reply)}); }
  // Answers requests that no path matched (404 without one).
  void Fallback(std::function<Reply(const Recorded&)> fn);

  std::vector<Recorded> Requests() const;
  // How many connections the recorded requests came over.
  std::size_t Connections() const;
  // Waits until n answers are stalled (or the server stops); the second
  // form gives up after wait and then answers false.
  void WaitStalled(std::size_t n);
  bool WaitStalled(std::size_t n, std::chrono::milliseconds wait);
  // Lets every stalled answer go on.
  void Release();
  // Stops listening and releases stalls; idempotent.
  void Stop();

  // The answer to one request (for the handlers).
  Reply Answer(const Recorded& rec);
  // Blocks a stalled answer; false when the server is stopping.
  bool StallHere();

 private:
  void Start();

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::map<std::string, std::size_t> served_;
  std::function<Reply(const Recorded&)> fallback_;
  std::size_t stalled_ = 0;
  uint64_t release_gen_ = 0;
  bool stopping_ = false;
};

// Sizes of answers: n bytes of filler text.
std::string Filler(std::size_t n);

}  // namespace tav::httptest
