/*
 * Implements the scripted test server on top of cpp-httplib. One handler lambda records each
 * request, picks a scripted Reply for its raw path and then either answers or applies a fault by
 * acting on the connection's socket directly. Requests without a body are caught in the
 * pre-routing handler, and those with one reach catch-all routes once the library has read the
 * body. The mutex mu_ guards all shared state (requests, routes, counters, stall count, release
 * generation and stopping flag), and cv_ links stalled handlers with WaitStalled, Release and
 * Stop. Each constructor runs Start and returns only once the server is listening.
 */
#include "httptest/server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace tav::httptest {

namespace {

// Folds ASCII letters only, for matching header names without regard to case; strings of different
// lengths are unequal without comparing any bytes.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// -1 for any other family, so such sockets never match a real port.
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// The server's end of the connection from the client's port, found among
// the process's descriptors (the library does not hand it to handlers).
int FindConnection(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // atoi yields 0 for "." and "..", so these are skipped together with the standard streams and
    // the directory's own descriptor.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Non-sockets fail getsockname, and the listening socket has no peer, so only connected
    // sockets reach the port check.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Ends the connection under the library's feet: the descriptor number is
// pointed at a fresh unconnected socket (so the library's later writes fail
// and its close is harmless) and the real socket is closed, with a reset
// when asked.
void DropConnection(int local_port, int remote_port, bool reset) {
  int fd = FindConnection(local_port, remote_port);
  if (fd < 0) return;
  // The duplicate keeps the real socket open after dup2 reuses fd, so the linger or shutdown below
  // and the final close act on the real connection.
  int keep = dup(fd);
  if (keep < 0) return;
  if (reset) {
    // Linger on with a zero timeout makes the close send a reset instead of an orderly close.
    linger lg{1, 0};
    setsockopt(keep, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    shutdown(keep, SHUT_RDWR);
  }
  int dummy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (dummy >= 0) {
    dup2(dummy, fd);
    close(dummy);
  }
  // After dup2 this is the last descriptor for the real socket, so closing it ends the connection.
  close(keep);
}

// Shuts down every connection the server accepted on its port, so that
// workers waiting on idle keep-alive connections end at once.
void ShutdownConnections(int local_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // The listening socket shares this port but fails getpeername below, so only accepted
    // connections are shut down.
    if (PortOf(local) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

// The library parses a multipart/form-data body into parts and leaves the
// body empty; such a request's Content-Type is moved aside under this name
// before the body is read, so the body is recorded as it came.
constexpr const char* kMultipartType = "X-Httptest-Multipart-Type";

Recorded Record(const httplib::Request& req) {
  Recorded rec;
  rec.Method = req.method;
  rec.Target = req.target;
  for (const auto& [name, value] : req.headers) {
    // The library adds these itself; they never came over the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    // The renamed Content-Type is recorded under its own name again, in its original position
    // among the headers.
    rec.Headers.emplace_back(name == kMultipartType ? "Content-Type" : name, value);
  }
  rec.Body = req.body;
  rec.RemotePort = req.remote_port;
  return rec;
}

// These methods are treated as having a body. Other methods have one only with chunked encoding or
// a nonzero Content-Length, so a GET with "Content-Length: 0" is answered in pre-routing.
bool HasBody(const httplib::Request& req) {
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "PRI") return true;
  if (req.has_header("Transfer-Encoding")) return true;
  std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

}  // namespace

// "/a%2Fb?x=1" gives "/a%2Fb"; without a "?", find returns npos and the whole target is kept.
std::string Recorded::Path() const { return Target.substr(0, Target.find('?')); }

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Recorded::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

Reply Reply::Of(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

Reply Reply::Text(std::string body, int status) {
  Reply r = Of(status, std::move(body));
  r.Headers.emplace_back("Content-Type", "text/plain");
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r = Of(status);
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::Cut() {
  Reply r;
  r.fault = Fault::kCut;
  return r;
}

Reply Reply::Reset() {
  Reply r;
  r.fault = Fault::kReset;
  return r;
}

Reply Reply::CutBody(std::string body, std::size_t sent) {
  Reply r = Of(200, std::move(body));
  r.fault = Fault::kCutBody;
  r.Sent = sent;
  return r;
}

// The stall only marks the fault; the status, headers and body of then are kept for when the stall
// is released.
Reply Reply::Stall(Reply then) {
  then.fault = Fault::kStall;
  return then;
}

Reply Reply::StallBody(std::string body, std::size_t sent) {
  Reply r = Of(200, std::move(body));
  r.fault = Fault::kStallBody;
  r.Sent = sent;
  return r;
}

Reply& Reply::With(std::string name, std::string value) & {
  Headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The rvalue form lets a temporary such as Reply::Of(503).With(...) be chained and moved straight
// into a reply list.
Reply&& Reply::With(std::string name, std::string value) && {
  Headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// Each block of 64 bytes starts with a letter cycling from a to z, so for n = 130 the bytes at 0,
// 64 and 128 are 'a', 'b' and 'c'.
std::string Filler(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 64) s[i] = static_cast<char>('a' + (i / 64) % 26);
  return s;
}

Server::Server() {
  svr_ = std::make_unique<httplib::Server>();
  Start();
}

Server::Server(const TestCA& ca) {
  tls_ = true;
  svr_ = std::make_unique<httplib::SSLServer>(ca.CertFile.c_str(), ca.KeyFile.c_str());
  if (!svr_->is_valid()) throw std::runtime_error("the TLS listener could not load its certificate");
  Start();
}

Server::~Server() { Stop(); }

void Server::Start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // The request is recorded before it is answered, so cut, reset and stalled requests are
    // counted too.
    Recorded rec = Record(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(rec);
    }
    // Answer takes mu_ itself, so it is called after the lock above is released.
    Reply reply = Answer(rec);
    if (reply.fault == Reply::Fault::kStall) {
      // StallHere returns false only when the server is stopping, and then the connection is cut
      // instead of answered.
      if (!StallHere()) reply = Reply::Cut();
    }
    if (reply.fault == Reply::Fault::kCut || reply.fault == Reply::Fault::kReset) {
      // The listening port plus the client's port identify the connection. The 500 is never seen,
      // because the library's reply goes to the substituted unconnected socket.
      DropConnection(port_, req.remote_port, reply.fault == Reply::Fault::kReset);
      res.status = 500;
      return;
    }
    res.status = reply.Status;
    std::string content_type;
    for (const auto& [k, v] : reply.Headers) {
      // The last Content-Type header given decides the content provider's type; every header is
      // still copied to the response.
      if (EqualFold(k, "Content-Type")) content_type = v;
      res.headers.emplace(k, v);
    }
    if (reply.fault == Reply::Fault::kCutBody || reply.fault == Reply::Fault::kStallBody) {
      // The provider lambda outlives this call, so it holds the body through a shared pointer.
      auto body = std::make_shared<std::string>(reply.Body);
      // Sent is clamped to the body size: with a 10-byte body and Sent 25, all 10 bytes go out in
      // the first write.
      std::size_t sent = std::min(reply.Sent, body->size());
      bool stall = reply.fault == Reply::Fault::kStallBody;
      res.set_content_provider(body->size(), content_type.empty() ? "application/octet-stream" : content_type,
                               [this, body, sent, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call writes bytes [0, sent). A later call at offset
                                 // sent or beyond either fails or, after a stall is released,
                                 // writes the rest.
                                 if (offset < sent) return sink.write(body->data() + offset, sent - offset);
                                 if (!stall || !StallHere())
                                   return false;  // cut short: the library drops the connection
                                 return sink.write(body->data() + offset, body->size() - offset);
                               });
      return;
    }
    res.body = reply.Body;
  };
  // Requests without a body are answered before the library routes on the
  // decoded path; those with one come through catch-all routes once their
  // body is read. Either way the raw target decides.
  svr_->set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    if (HasBody(req)) {
      auto& body_req = const_cast<httplib::Request&>(req);  // the library's own, not const
      // Renaming multipart Content-Type keeps the library from splitting the body into parts;
      // Record puts the original name back.
      if (auto it = body_req.headers.find("Content-Type");
          it != body_req.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
        std::string type = it->second;
        body_req.headers.erase(it);
        body_req.headers.emplace(kMultipartType, type);
      }
      // Unhandled lets the library read the body and dispatch the request to the catch-all routes
      // below.
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // [\s\S]* matches any path, so every request with a body reaches the handler, which routes on
  // the raw target itself.
  const std::string all = R"([\s\S]*)";
  svr_->Get(all, handle);
  svr_->Post(all, handle);
  svr_->Put(all, handle);
  svr_->Patch(all, handle);
  svr_->Delete(all, handle);
  svr_->Options(all, handle);
  svr_->set_tcp_nodelay(true);
  svr_->set_keep_alive_max_count(1000);
  // A one-second keep-alive timeout lets workers waiting on idle connections return soon.
  svr_->set_keep_alive_timeout(1);
  svr_->set_read_timeout(5);
  svr_->set_write_timeout(5);
  // Binding to any port picks a free one; a result of 0 or less means the bind failed.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server could not bind 127.0.0.1");
  // listen_after_bind returns at once when it fails; a server that is neither
  // listening nor ended within the limit is given up too.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    svr_->listen_after_bind();
    *ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every millisecond until listening, for at most 30 seconds or until the listener thread
  // has returned.
  while (!svr_->is_running()) {
    if (*ended || std::chrono::steady_clock::now() > deadline) {
      svr_->stop();
      thread_.join();
      throw std::runtime_error("the test server did not start listening on 127.0.0.1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Server::URL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void Server::On(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(replies);
  // Resetting the count restarts the sequence when a path is scripted again.
  served_[path] = 0;
}

void Server::Fallback(std::function<Reply(const Recorded&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(fn);
}

Reply Server::Answer(const Recorded& rec) {
  std::function<Reply(const Recorded&)> fallback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(rec.Path());
    if (it != routes_.end() && !it->second.empty()) {
      std::size_t& n = served_[rec.Path()];
      // With three replies, the first three requests get replies 0, 1 and 2, and every later one
      // gets reply 2 again. The reply is returned as a copy.
      const Reply& r = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      return r;
    }
    // The fallback is copied and run outside the lock, so it may call Requests or other locking
    // methods without deadlocking.
    fallback = fallback_;
  }
  if (fallback) return fallback(rec);
  return Reply::Text("not found", 404);
}

bool Server::StallHere() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  // Waiting for the generation to change, rather than for a flag, means a Release issued before
  // this stall does not let it through; each Release frees every answer stalled at that moment.
  uint64_t gen = release_gen_;
  ++stalled_;
  // Wakes WaitStalled callers so they can recheck the stall count.
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || release_gen_ != gen; });
  --stalled_;
  return !stopping_;
}

void Server::WaitStalled(std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || stalled_ >= n; });
}

bool Server::WaitStalled(std::size_t n, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stopping_ || stalled_ >= n; });
}

void Server::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  ++release_gen_;
  cv_.notify_all();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Distinct client ports count connections: requests from ports 50001, 50001 and 50002 give 2.
std::size_t Server::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.RemotePort);
  return ports.size();
}

void Server::Stop() {
  if (stopped_) return;
  // Stalled handlers are woken with stopping_ set before the library is stopped, so their threads
  // can finish.
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  svr_->stop();
  // Shutting accepted connections ends workers blocked on keep-alive reads, so the join does not
  // wait for their timeouts.
  ShutdownConnections(port_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tav::httptest
