// The innermost layer: one exchange over libcurl, with libcurl's own
// redirect following off and none of its extra headers, connections pooled
// for the whole process, TLS 1.2+, explicit proxies, limits on reaching the
// host and on silence, and a cancellable transfer whose body streams to the
// caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpx/client.h"
#include "httpx/errors.h"

namespace tav::httpx::detail {

struct TransportOptions {
  bool Insecure = false;
  std::string ExtraRootsPEM;  // certificates added to the system roots
  ProxyFunc Proxy;            // null: no proxy
  // The host must be reached (name, TCP, proxy, TLS) within this.
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  // Once connected, the exchange gives up when not one byte moved either
  // way for this long while the caller waited for it. Bytes are counted on
  // the connection's socket as the kernel counts them (received, and sent
  // and taken by the host), so a header line that arrives a byte at a time
  // moves. The error says what stalled (StallOf). There is no limit on the
  // whole exchange: a large transfer may take long, and a registry may
  // think for a while after a large upload before it answers.
  std::chrono::milliseconds SilenceTimeout{120000};
};

// What an exchange had shown when nothing moved on it for the silence limit.
struct Seen {
  // libcurl gave a line of the answer: not one of an interim (1xx) answer,
  // which only says that the answer is still to come.
  bool answer_line = false;
  // The bytes the connection's socket received since the request went out,
  // and of them the bytes of the interim answers' lines. Counted only where
  // the socket carries the exchange in the clear: under TLS the socket also
  // receives TLS's own records (session tickets) and HTTP/2's frames of the
  // connection, which are no answer; both are 0 there.
  uint64_t received = 0;
  uint64_t interim = 0;
  // Bytes of the request body wait in the socket or in libcurl, or are not
  // read yet: the upload is unfinished.
  bool uploading = false;
};

enum class Stall {
  kHost,    // "did not answer"
  kAnswer,  // "sent nothing more of its answer"
  kUpload,  // "took nothing more of the upload"
};

// What stalled: the answer once a byte of it came, whether or not it made
// a whole line; else the upload while it is unfinished; else the host,
// which did not answer.
Stall StallOf(const Seen& seen);

// The text of the silence error for host after limit.
std::string SilenceText(Stall stall, std::string_view host, std::chrono::milliseconds limit);

class HandlePool;

class CurlTransport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends one request and returns once the answer's headers arrived; the
  // body streams from the response. The context also bounds body reads.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<const TransportOptions> options_;
  std::shared_ptr<HandlePool> pool_;
};

// The kind of a libcurl failure, from its code and the system error number.
NetErrorKind ClassifyCurl(int code, long os_errno);

// Checks what the transport would send: method, scheme, host, header names
// and values.
base::Error ValidateRequest(const Request& req);

}  // namespace tav::httpx::detail
