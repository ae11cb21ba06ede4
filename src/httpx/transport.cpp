#include "httpx/transport.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpx/detail.h"

namespace tav::httpx::detail {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::size_t kHighWater = 256 * 1024;  // buffered body bytes before the transfer pauses
constexpr std::size_t kMaxIdleHandles = 16;
// libcurl's receive buffer: a typical API page (tens of KB) comes in one
// read rather than two or three of the default 16 KB. The body still goes
// to the reader through our own buffer, paused at kHighWater, so this sets
// no cap and no read granularity.
constexpr long kReceiveBuffer = 128 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The DNS cache and TLS sessions shared by the pooled handles.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  // A mutex that fails to lock is a fault of the program with no way to
  // tell libcurl: the process ends rather than unwind through it.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<Share*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<Share*>(self)->Mutex(data).unlock();
  }
  std::mutex& Mutex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mu_[i < kLocks ? i : 0];
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mu_[kLocks];
  CURLSH* sh_ = nullptr;
};

// What moved on a set of sockets, as the kernel counts it.
struct Wire {
  uint64_t moved = 0;   // bytes received, and bytes sent that the host acknowledged
  uint64_t queued = 0;  // bytes handed to the sockets that the host has not acknowledged yet
};

// The kernel's counts of one socket.
struct Counts {
  uint64_t received = 0;  // bytes received, as they arrive, whether or not libcurl read them
  uint64_t acked = 0;     // bytes sent that the host acknowledged
};

std::optional<Counts> CountsOf(curl_socket_t fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return Counts{.received = info.tcpi_bytes_received, .acked = info.tcpi_bytes_acked};
}

// Every byte counts here, whether or not libcurl has made anything of it
// yet: a header line that arrives a byte at a time, TLS records, an upload
// that sits in the socket because the host takes nothing more.
Wire WireOf(const std::vector<curl_socket_t>& sockets) {
  Wire w;
  for (curl_socket_t fd : sockets) {
    if (auto c = CountsOf(fd)) w.moved += c->received + c->acked;
    int unacked = 0;
    if (ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0) w.queued += static_cast<uint64_t>(unacked);
  }
  return w;
}

// The port of a socket's own end, or of its peer's; -1 when it has none.
int PortOf(curl_socket_t fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

Stall StallOf(const Seen& seen) {
  if (seen.answer_line || seen.received > seen.interim) return Stall::kAnswer;
  if (seen.uploading) return Stall::kUpload;
  return Stall::kHost;
}

std::string SilenceText(Stall stall, std::string_view host, std::chrono::milliseconds limit) {
  const std::string d = base::FormatDuration(limit);
  switch (stall) {
    case Stall::kAnswer: return base::Sprintf("%s sent nothing more of its answer for %s", host, d);
    case Stall::kUpload: return base::Sprintf("%s took nothing more of the upload for %s", host, d);
    case Stall::kHost: break;
  }
  return base::Sprintf("%s did not answer within %s", host, d);
}

// One easy handle inside its own multi handle. The multi keeps the
// connections, so a handle taken again reuses them.
struct CurlHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Share> share;
  // The settings the handle was last set up with for a plain GET (no body),
  // whose options the next plain GET with the same settings keeps; null
  // after any other request, which the next one resets.
  std::shared_ptr<const TransportOptions> plain_for;
  // The sockets of the multi's connections, open or cached, whatever
  // transfer opened them: a transfer on a reused connection counts the bytes
  // that move on it too. libcurl closes every socket through Closed.
  std::vector<curl_socket_t> sockets;

  static int Closed(void* self, curl_socket_t fd) noexcept {
    auto& open = static_cast<CurlHandle*>(self)->sockets;
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    return close(fd);
  }

  CurlHandle() = default;
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Idle handles, most recently used first.
class HandlePool {
 public:
  HandlePool() : share_(std::make_shared<Share>()) {}

  std::shared_ptr<CurlHandle> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_shared<CurlHandle>();
    h->share = share_;
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Put(std::shared_ptr<CurlHandle> h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<CurlHandle>> idle_;
  std::shared_ptr<Share> share_;
};

NetErrorKind ClassifyCurl(int code, long os_errno) {
  auto reset = [&] { return os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE; };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetErrorKind::kNoSuchHost;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return NetErrorKind::kRefused;
      if (os_errno == ETIMEDOUT) return NetErrorKind::kTimeout;
      return NetErrorKind::kOther;
    case CURLE_OPERATION_TIMEDOUT: return NetErrorKind::kTimeout;
    case CURLE_GOT_NOTHING: return NetErrorKind::kEOF;
    case CURLE_PARTIAL_FILE: return NetErrorKind::kUnexpectedEOF;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR: return reset() ? NetErrorKind::kReset : NetErrorKind::kOther;
    case CURLE_PEER_FAILED_VERIFICATION: return NetErrorKind::kCertificate;
    default: return NetErrorKind::kOther;
  }
}

Error ValidateRequest(const Request& req) {
  if (!ValidHeaderName(req.Method)) return Errorf("net/http: invalid method %q", req.Method);
  std::string scheme = base::ToLower(req.URL.scheme);
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme %q", req.URL.scheme);
  if (req.URL.host.empty()) return Error::New("http: no Host in request URL");
  for (const auto& [name, values] : req.Header) {
    if (!ValidHeaderName(name)) return Errorf("net/http: invalid header field name %q", name);
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) return Errorf("net/http: invalid header field value for %q", name);
    }
  }
  return {};
}

namespace {

// The size of a body as a server announced it; -1 when absent or invalid,
// clamped to the int64 range.
int64_t ParseContentLength(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

std::string ProxyString(const base::url::URL& p, Error* err) {
  std::string scheme = base::ToLower(p.scheme);
  std::string port = p.Port();
  if (scheme == "http") {
    if (port.empty()) port = "80";
  } else if (scheme == "https") {
    if (port.empty()) port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    scheme = "socks5h";  // the proxy resolves the name, as the standard dialer does
    if (port.empty()) port = "1080";
  } else {
    *err = Errorf("proxyconnect: unsupported proxy scheme %q", p.scheme);
    return {};
  }
  std::string host = p.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string user = p.user ? p.user->String() + "@" : std::string();
  return scheme + "://" + user + host + ":" + port;
}

std::string_view StripEOL(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// One exchange in flight. The caller's thread drives libcurl's multi loop
// whenever it waits for headers or body bytes.
//
// Nothing may unwind through libcurl: each callback that runs code able to
// throw (the caller's body source and reader, or only an allocation) catches
// everything, keeps it as the transfer's abort reason and gives libcurl its
// own failure return, so the exchange ends with that error.
class Transfer {
 public:
  // Keeps of the request what outlives Start: its method and body.
  Transfer(std::shared_ptr<const TransportOptions> options, std::shared_ptr<HandlePool> pool, Context ctx,
           const Request& req)
      : options_(std::move(options)),
        pool_(std::move(pool)),
        ctx_(std::move(ctx)),
        method_(req.Method),
        body_(req.Body) {}

  ~Transfer() { Close(); }

  Error Start(const Request& req, const std::optional<base::url::URL>& proxy);
  // Drives the transfer until want() holds or it is done; an error when the
  // context ended or the TLS handshake took too long (the transfer is
  // aborted then).
  Error Pump(const std::function<bool()>& want);
  bool HeadersDone() const { return headers_done_; }
  bool Done() const { return done_; }
  const Error& Failure() const { return fail_; }
  Response MakeResponse(std::shared_ptr<Transfer> self);
  Result<std::size_t> Read(char* buf, std::size_t n);
  std::optional<std::string> TakeRest(std::size_t limit);
  // Drops an unfinished transfer (and its connection); gives the handle back.
  void Close();

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self) noexcept;
  static size_t OnWrite(char* p, size_t size, size_t n, void* self) noexcept;
  static size_t OnRead(char* p, size_t size, size_t n, void* self) noexcept;
  static int OnSeek(void* self, curl_off_t offset, int origin) noexcept;
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int OnPrereq(void* self, char*, char*, int, int) noexcept;
  static int OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept;
  // The callbacks' bodies, which may throw.
  size_t HeaderLine(std::string_view raw, size_t total);
  size_t Received(const char* p, size_t len);
  size_t Upload(char* p, size_t len);
  int Progress(curl_off_t dlnow, curl_off_t ulnow);
  int Prereq();
  // Inside a catch block: keeps what was thrown as the abort reason and
  // gives back the callback's failure return.
  template <class T>
  T Thrown(T failure) noexcept {
    abort_reason_ = base::CaughtError();
    return failure;
  }
  // The options of a handle that follow from the transport's settings alone.
  static void SetUp(CURL* e, const TransportOptions& o, CURLSH* share);

  std::size_t Avail() const { return buf_.size() - pos_; }
  bool HandshakeOverdue();
  // The error of an exchange on which nothing moved for the silence limit
  // while the caller waited; none before that, or before the connection is
  // up (reaching the host has a limit of its own).
  Error Silence() const;
  bool Uploading() const;
  // Finds the socket the request goes out on, when it carries the exchange
  // in the clear, and what it had received by then.
  void FindConnection();
  // The bytes that socket received since; none when it is not known.
  std::optional<uint64_t> ReceivedSince() const;
  void Moved() { moved_ = std::chrono::steady_clock::now(); }
  // Looks at the sockets: bytes that moved there count as moving.
  void WatchWire();
  void CollectDone();
  Error Abort(Error err);
  void Finish();
  Error FailureFrom(CURLcode code);

  std::shared_ptr<const TransportOptions> options_;
  std::shared_ptr<HandlePool> pool_;
  Context ctx_;
  std::string method_;
  RequestBody body_;
  std::shared_ptr<CurlHandle> h_;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  curl_slist* proxy_headers_ = nullptr;
  std::string url_;
  std::string proxy_;
  std::unique_ptr<base::Reader> body_reader_;
  Error body_err_;
  Error abort_reason_;  // why a callback stopped the transfer
  base::AfterFuncHandle wake_;
  std::chrono::steady_clock::time_point start_;
  bool https_ = false;
  bool connected_ = false;                                       // the connection (TLS included) is ready
  int sends_ = 0;                                                // connections the request was about to go out on
  std::vector<curl_socket_t> sockets_;                           // sockets opened for this transfer
  std::optional<std::chrono::steady_clock::time_point> tcp_up_;  // when TCP was established
  std::string host_;                                             // the URL's host, as errors name it
  std::string reached_;                                          // the host connected to: the proxy, else host_
  std::chrono::steady_clock::time_point moved_;                  // a byte last moved, or the caller began to wait
  curl_off_t moved_bytes_ = 0;                                   // received and sent, as libcurl counts them
  Wire wire_;                                                    // the sockets, when last looked at
  curl_off_t sent_ = 0;                                          // request body bytes sent
  bool body_read_ = false;                                       // the request body gave its end
  curl_socket_t conn_ = CURL_SOCKET_BAD;                         // the socket of FindConnection
  uint64_t received_at_ = 0;                                     // what it had received when the request went out
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The answer.
  int status_ = 0;
  std::string proto_, reason_;
  Header header_;
  int64_t announced_ = -1;  // Content-Length of the answer
  std::string last_name_;
  bool answering_ = false;      // a line of the answer arrived, not of an interim (1xx) one
  bool interim_ = false;        // the lines are those of an interim answer
  uint64_t interim_bytes_ = 0;  // the bytes of the interim answers' lines
  bool headers_done_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error fail_;
};

Error Transfer::Start(const Request& req, const std::optional<base::url::URL>& proxy) {
  if (proxy) {
    Error err;
    proxy_ = ProxyString(*proxy, &err);
    if (err) return err;
  }
  h_ = pool_->Take();
  if (!h_) return Error::New("cannot start a transfer: libcurl could not make a handle");
  CURL* e = h_->easy;

  const base::url::URL& u = req.URL;
  https_ = base::ToLower(u.scheme) == "https";
  host_ = u.host;
  reached_ = proxy ? proxy->host : u.host;
  url_ = base::ToLower(u.scheme) + "://" + u.host + u.RequestURI();

  // A plain GET after another with the same settings keeps what they share;
  // every other request starts from a handle reset.
  const bool plain = method_ == "GET" && body_.Empty();
  if (!plain || h_->plain_for != options_) {
    curl_easy_reset(e);
    SetUp(e, *options_, h_->share->get());
  }
  h_->plain_for = plain ? options_ : nullptr;

  // What belongs to this transfer.
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlHandle::Closed);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, h_.get());

  // Proxies are chosen by us alone: an empty proxy and an empty no-proxy
  // list (SetUp) keep libcurl from reading the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());

  // The method and the body.
  const std::string& m = method_;
  const RequestBody& body = body_;
  bool wants_length = m == "POST" || m == "PUT" || m == "PATCH";
  bool post_mode = false;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!body.Empty() || wants_length) {
    post_mode = true;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (body.Empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else if (const std::string* data = body.Data()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data->data());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    }
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // The headers: ours, and empty entries that switch off libcurl's own.
  std::string line;  // libcurl copies each line, so one buffer serves them all
  for (const auto& [name, values] : req.Header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    for (const auto& v : values) {
      line.assign(name);
      if (v.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += v;
      }
      headers_ = curl_slist_append(headers_, line.c_str());
    }
  }
  if (!req.Header.Has("Accept")) headers_ = curl_slist_append(headers_, "Accept:");
  // libcurl offers "Expect: 100-continue" only for a body it sends.
  if (!plain && !req.Header.Has("Expect")) headers_ = curl_slist_append(headers_, "Expect:");
  if (post_mode && !req.Header.Has("Content-Type")) headers_ = curl_slist_append(headers_, "Content-Type:");
  if (!proxy_.empty()) headers_ = curl_slist_append(headers_, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  proxy_headers_ = curl_slist_append(proxy_headers_, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_headers_);

  // Cancellation wakes the loop at once; the handle is kept alive by the hook.
  std::shared_ptr<CurlHandle> h = h_;
  wake_ = ctx_.AfterFunc([h] { curl_multi_wakeup(h->multi); });

  start_ = std::chrono::steady_clock::now();
  moved_ = start_;
  CURLMcode mc = curl_multi_add_handle(h_->multi, e);
  if (mc != CURLM_OK) {
    Finish();
    return Errorf("cannot start a transfer: %s", curl_multi_strerror(mc));
  }
  added_ = true;
  return {};
}

void Transfer::SetUp(CURL* e, const TransportOptions& o, CURLSH* share) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  // TLS: 1.2 or newer, system roots plus the extra ones.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  long verify = o.Insecure ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.Insecure ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, o.Insecure ? 0L : 2L);
  if (!o.ExtraRootsPEM.empty()) {
    // Not copied: the settings stay alive while the handle holds them
    // (plain_for) or until the transfer resets it.
    curl_blob blob{const_cast<char*>(o.ExtraRootsPEM.data()), o.ExtraRootsPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

// The TLS handshake (after the TCP connection, tunnel included) is bounded
// on its own; libcurl reports the connect time only once TLS is done too, so
// the sockets are asked.
bool Transfer::HandshakeOverdue() {
  if (!https_ || connected_ || !h_) return false;
  auto now = std::chrono::steady_clock::now();
  if (!tcp_up_) {
    for (curl_socket_t fd : sockets_) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcp_up_ = now;
        break;
      }
    }
    if (!tcp_up_) return false;
  }
  return now - *tcp_up_ > options_->TLSHandshakeTimeout;
}

Error Transfer::Silence() const {
  if (!connected_ || done_) return {};
  const auto limit = options_->SilenceTimeout;
  if (std::chrono::steady_clock::now() - moved_ < limit) return {};
  Seen seen{.answer_line = answering_, .uploading = Uploading()};
  if (auto received = ReceivedSince()) {
    seen.received = *received;
    seen.interim = interim_bytes_;
  }
  return NewNetError(NetErrorKind::kSilence, SilenceText(StallOf(seen), host_, limit));
}

bool Transfer::Uploading() const {
  if (body_.Empty()) return false;
  // Bytes handed to the socket are not taken yet: they may wait there for
  // a host that reads nothing more.
  if (wire_.queued > 0) return true;
  if (body_.Size() > 0) return sent_ < body_.Size();
  return !body_read_;
}

// libcurl names the connection of a running transfer only by its ports, so
// the socket is the one with both; when two have them, neither is taken.
// Under TLS, to the host or to the proxy, the socket's bytes are not the
// answer's alone (see Seen), and no socket is looked for.
void Transfer::FindConnection() {
  conn_ = CURL_SOCKET_BAD;
  interim_bytes_ = 0;
  if (https_ || base::HasPrefix(proxy_, "https://")) return;
  long local = -1, remote = -1;
  if (curl_easy_getinfo(h_->easy, CURLINFO_LOCAL_PORT, &local) != CURLE_OK ||
      curl_easy_getinfo(h_->easy, CURLINFO_PRIMARY_PORT, &remote) != CURLE_OK || local <= 0 || remote <= 0) {
    return;
  }
  curl_socket_t found = CURL_SOCKET_BAD;
  for (curl_socket_t fd : h_->sockets) {
    if (PortOf(fd, false) != local || PortOf(fd, true) != remote) continue;
    if (found != CURL_SOCKET_BAD) return;
    found = fd;
  }
  if (found == CURL_SOCKET_BAD) return;
  if (auto c = CountsOf(found)) {
    conn_ = found;
    received_at_ = c->received;
  }
}

std::optional<uint64_t> Transfer::ReceivedSince() const {
  // A socket libcurl closed is not asked: its number may be another's now.
  if (conn_ == CURL_SOCKET_BAD || !h_ ||
      std::find(h_->sockets.begin(), h_->sockets.end(), conn_) == h_->sockets.end()) {
    return std::nullopt;
  }
  auto c = CountsOf(conn_);
  if (!c || c->received < received_at_) return std::nullopt;
  return c->received - received_at_;
}

void Transfer::WatchWire() {
  Wire now = WireOf(h_->sockets);
  if (now.moved != wire_.moved) Moved();
  wire_ = now;
}

Error Transfer::Pump(const std::function<bool()>& want) {
  // Silence counts only while the caller waits: a body the caller reads
  // slowly pauses the transfer, and nothing moves then by the caller's
  // choice.
  Moved();
  for (;;) {
    if (done_) return {};
    if (ctx_.Done()) return Abort(ctx_.Err());
    int running = 0;
    CURLMcode mc = curl_multi_perform(h_->multi, &running);
    if (mc != CURLM_OK) return Abort(Errorf("transfer failed: %s", curl_multi_strerror(mc)));
    CollectDone();
    if (done_ || want()) return {};
    WatchWire();
    if (HandshakeOverdue()) return Abort(NewNetError(NetErrorKind::kTimeout, "net/http: TLS handshake timeout"));
    if (Error err = Silence()) return Abort(err);
    long hint = -1;
    curl_multi_timeout(h_->multi, &hint);
    int wait_ms = https_ && !connected_ ? 100 : 1000;
    if (hint >= 0 && hint < wait_ms) wait_ms = static_cast<int>(hint);
    if (connected_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(moved_ + options_->SilenceTimeout -
                                                               std::chrono::steady_clock::now());
      if (left.count() < wait_ms) wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (wait_ms > 0) curl_multi_poll(h_->multi, nullptr, 0, wait_ms, nullptr);
  }
}

void Transfer::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != h_->easy) continue;
    CURLcode code = msg->data.result;
    if (code != CURLE_OK) fail_ = FailureFrom(code);
    done_ = true;
  }
  if (done_) Finish();
}

Error Transfer::FailureFrom(CURLcode code) {
  // A callback stopped the transfer: its reason, whichever code libcurl
  // gives for it.
  if (abort_reason_) return abort_reason_;
  // The only limit libcurl keeps itself is the one on reaching the host.
  if (code == CURLE_OPERATION_TIMEDOUT && !connected_) {
    return NewNetError(NetErrorKind::kSilence, base::Sprintf("%s could not be reached within %s", reached_,
                                                             base::FormatDuration(options_->ConnectTimeout)));
  }
  long os_errno = 0;
  curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  NetErrorKind kind = ClassifyCurl(code, os_errno);
  if (code == CURLE_SSL_CONNECT_ERROR && MetPlainHTTP(text)) {
    return NewNetError(NetErrorKind::kPlainHTTP, text + "; " + std::string(kPlainHTTPAdvice));
  }
  if (kind == NetErrorKind::kUnexpectedEOF) text = "unexpected EOF: " + text;
  if (kind == NetErrorKind::kEOF) text = "EOF: " + text;
  return NewNetError(kind, std::move(text));
}

Error Transfer::Abort(Error err) {
  if (!done_) {
    done_ = true;
    fail_ = err;
  }
  Finish();
  return err;
}

void Transfer::Finish() {
  if (!h_) return;
  wake_.Release();
  if (added_) {
    curl_multi_remove_handle(h_->multi, h_->easy);
    added_ = false;
  }
  // The easy handle must not point at our buffers once it goes back.
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h_->easy, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers_);
  curl_slist_free_all(proxy_headers_);
  headers_ = proxy_headers_ = nullptr;
  body_reader_.reset();
  pool_->Put(std::move(h_));
  h_.reset();
}

void Transfer::Close() {
  if (!done_) {
    done_ = true;
    fail_ = Error::New("http: read on closed response body");
  }
  Finish();
}

Response Transfer::MakeResponse(std::shared_ptr<Transfer> self) {
  class Body : public ResponseBody {
   public:
    explicit Body(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~Body() override { Close(); }
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (!t_) return Error::New("http: read on closed response body");
      return t_->Read(buf, n);
    }
    void Close() override {
      if (t_) t_->Close();
      t_.reset();
    }
    std::optional<std::string> TakeRest(std::size_t limit) override {
      if (!t_) return std::nullopt;
      return t_->TakeRest(limit);
    }

   private:
    std::shared_ptr<Transfer> t_;
  };

  Response resp;
  resp.StatusCode = status_;
  std::string reason = reason_.empty() ? std::string(StatusText(status_)) : reason_;
  resp.Status = reason.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason;
  resp.Proto = proto_;
  resp.Header = std::move(header_);  // complete: trailers are not kept
  resp.ContentLength = announced_;
  if (method_ == "HEAD" || status_ == 204 || status_ == 304) {
    if (method_ != "HEAD") resp.ContentLength = 0;
  }
  resp.Body = std::make_unique<Body>(std::move(self));
  return resp;
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (Avail() > 0) {
      std::size_t k = std::min(n, Avail());
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (done_) {
      if (fail_) return fail_;
      return base::ErrEOF;
    }
    if (paused_) {
      paused_ = false;
      // The bytes held back are written at once, by the callback, which
      // may fail then.
      if (curl_easy_pause(h_->easy, CURLPAUSE_CONT) != CURLE_OK && abort_reason_) return Abort(abort_reason_);
      continue;
    }
    if (Error err = Pump([this] { return Avail() > 0 || paused_; })) return err;
  }
}

// The body as it is buffered, when it arrived whole and none of it was read.
std::optional<std::string> Transfer::TakeRest(std::size_t limit) {
  if (!done_ || fail_ || pos_ != 0 || buf_.size() > limit) return std::nullopt;
  std::string rest = std::move(buf_);
  buf_.clear();
  return rest;
}

size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  std::size_t total = size * n;
  try {
    return t->HeaderLine(std::string_view(p, total), total);
  } catch (...) {
    return t->Thrown<size_t>(0);
  }
}

size_t Transfer::HeaderLine(std::string_view raw, size_t total) {
  Moved();
  if (headers_done_) {  // trailers
    answering_ = true;
    return total;
  }
  std::string_view line = StripEOL(raw);
  const bool status_line = base::HasPrefix(line, "HTTP/");
  if (status_line) {
    // A status line starts a new block (after a 1xx answer).
    header_ = Header();
    last_name_.clear();
    std::size_t sp = line.find(' ');
    proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    status_ = code;
    rest.remove_prefix(i);
    reason_ = std::string(base::TrimSpace(rest));
    // An interim (1xx) answer only says that the answer is still to come:
    // its lines, up to the empty one that ends them, are none of the answer.
    interim_ = status_ >= 100 && status_ < 200;
    if (interim_) answering_ = false;
  }
  if (interim_) {
    interim_bytes_ += total;
    if (line.empty()) interim_ = false;
  } else {
    answering_ = true;
  }
  if (status_line) return total;
  if (line.empty()) {
    if (status_ >= 200) {
      headers_done_ = true;
      announced_ = ParseContentLength(header_.Get("Content-Length"));
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !last_name_.empty()) {
    auto* values = const_cast<std::vector<std::string>*>(header_.Values(last_name_));
    if (values && !values->empty()) values->back() += " " + std::string(base::TrimSpace(line));
    return total;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  // The header puts the name in its canonical form.
  const std::string_view name = base::TrimSpace(line.substr(0, colon));
  header_.Add(name, std::string(base::TrimSpace(line.substr(colon + 1))));
  last_name_.assign(name);
  return total;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  try {
    return t->Received(p, size * n);
  } catch (...) {
    return t->Thrown<size_t>(CURL_WRITEFUNC_ERROR);
  }
}

size_t Transfer::Received(const char* p, size_t len) {
  if (Avail() >= kHighWater) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  Moved();
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  if (buf_.capacity() < kHighWater && buf_.size() + len > buf_.capacity()) {
    // The announced body, up to the high water mark, in one allocation.
    if (announced_ > 0) {
      buf_.reserve(std::min(static_cast<std::size_t>(announced_), kHighWater) + 1);
    }
  }
  buf_.append(p, len);
  return len;
}

size_t Transfer::OnRead(char* p, size_t size, size_t n, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  try {
    return t->Upload(p, size * n);
  } catch (...) {
    return t->Thrown<size_t>(CURL_READFUNC_ABORT);
  }
}

size_t Transfer::Upload(char* p, size_t len) {
  if (!body_reader_) {
    auto r = body_.Open();
    if (!r.ok()) {
      abort_reason_ = body_err_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    body_reader_ = std::move(*r);
  }
  for (int tries = 0; tries < 16; ++tries) {
    auto got = body_reader_->Read(p, len);
    if (!got.ok()) {
      if (base::Is(got.error(), base::ErrEOF)) {
        body_read_ = true;
        return 0;
      }
      abort_reason_ = body_err_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got > 0) return *got;
  }
  abort_reason_ = body_err_ = Error::New("the request body gave no data");
  return CURL_READFUNC_ABORT;
}

// The reader's destructor is the only code of the caller's it runs, and a
// destructor does not throw.
int Transfer::OnSeek(void* self, curl_off_t offset, int origin) noexcept {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->body_reader_.reset();  // opened again from its start on the next read
  return CURL_SEEKFUNC_OK;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto* t = static_cast<Transfer*>(self);
  try {
    return t->Progress(dlnow, ulnow);
  } catch (...) {
    return t->Thrown(1);
  }
}

int Transfer::Progress(curl_off_t dlnow, curl_off_t ulnow) {
  sent_ = ulnow;
  if (dlnow + ulnow != moved_bytes_) {
    moved_bytes_ = dlnow + ulnow;
    Moved();
  }
  if (ctx_.Done()) {
    abort_reason_ = ctx_.Err();
    return 1;
  }
  if (HandshakeOverdue()) {
    abort_reason_ = NewNetError(NetErrorKind::kTimeout, "net/http: TLS handshake timeout");
    return 1;
  }
  return 0;
}

int Transfer::OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->sockets_.push_back(fd);
      // A number already listed is that of a socket libcurl closed without
      // telling (a connection that was never made): it is one socket again.
      auto& open = t->h_->sockets;
      if (std::find(open.begin(), open.end(), fd) == open.end()) open.push_back(fd);
    } catch (...) {
      return t->Thrown(static_cast<int>(CURL_SOCKOPT_ERROR));
    }
  }
  return CURL_SOCKOPT_OK;
}

// libcurl sends a request again on a fresh connection when a reused one
// died before any answer. That is harmless only for requests that may be
// replayed; any other might have been acted on already, so it fails instead.
int Transfer::OnPrereq(void* self, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(self);
  try {
    return t->Prereq();
  } catch (...) {
    return t->Thrown(static_cast<int>(CURL_PREREQFUNC_ABORT));
  }
}

int Transfer::Prereq() {
  connected_ = true;
  Moved();
  const std::string& m = method_;
  bool replayable = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
  if (++sends_ > 1 && !replayable) {
    abort_reason_ = NewNetError(NetErrorKind::kEOF, "EOF: the server closed a reused connection before answering");
    return CURL_PREREQFUNC_ABORT;
  }
  FindConnection();
  return CURL_PREREQFUNC_OK;
}

namespace {

// One pool for the whole process, never destroyed (a body may outlive every
// client). libcurl reuses a pooled connection only for a transfer with the
// same TLS and proxy settings, so clients with different options share it
// safely.
const std::shared_ptr<HandlePool>& ProcessPool() {
  static const auto& pool = *new std::shared_ptr<HandlePool>(std::make_shared<HandlePool>());
  return pool;
}

}  // namespace

CurlTransport::CurlTransport(TransportOptions options)
    : options_(std::make_shared<const TransportOptions>(std::move(options))) {
  GlobalInit();
  pool_ = ProcessPool();
}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::RoundTrip(const Context& ctx, const Request& req) const {
  if (Error err = ValidateRequest(req)) return err;
  if (Error err = ctx.Err()) return err;
  std::optional<base::url::URL> proxy;
  if (options_->Proxy) {
    auto p = options_->Proxy(req);
    if (!p.ok()) return p.error();
    proxy = std::move(*p);
  }
  auto t = std::make_shared<Transfer>(options_, pool_, ctx, req);
  if (Error err = t->Start(req, proxy)) return err;
  if (Error err = t->Pump([&] { return t->HeadersDone(); })) return err;
  if (!t->HeadersDone()) {
    if (t->Failure()) return t->Failure();
    return NewNetError(NetErrorKind::kOther, "malformed HTTP response");
  }
  return t->MakeResponse(t);
}

}  // namespace tav::httpx::detail
