// Kinds of transport failures, as the retry layer and the download code
// tell them apart.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace tav::httpx {

enum class NetErrorKind {
  kOther,
  kCertificate,    // unknown authority, name mismatch, invalid certificate
  kNoSuchHost,     // the name lookup found no such host
  kRefused,        // connection refused
  kReset,          // connection reset or aborted, broken pipe
  kEOF,            // the peer closed before answering
  kUnexpectedEOF,  // the data ended early
  kTimeout,        // a network time-out (the TLS handshake)
  kSilence,        // the host could not be reached in time, or nothing moved for too long
  kPlainHTTP,      // the TLS handshake met a plain-HTTP answer
};

// The advice for a TLS handshake that met plain HTTP; a NetError of kind
// kPlainHTTP ends with it.
inline constexpr std::string_view kPlainHTTPAdvice =
    "TLS: the port answers plain HTTP, not TLS; use the right port or an http:// URL (the token would then travel "
    "unencrypted)";

// Whether a TLS library's error text says the handshake read something that
// is no TLS record: what a plain-HTTP answer looks like to it.
bool MetPlainHTTP(std::string_view tls_error);

// A failed exchange below HTTP.
class NetError : public base::ErrorNode {
 public:
  NetError(NetErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "*net.OpError"; }
  NetErrorKind Kind() const { return kind_; }

 private:
  NetErrorKind kind_;
  std::string message_;
};

base::Error NewNetError(NetErrorKind kind, std::string message);

// Whether a failed exchange may be retried: not after cancellation, a
// deadline, a certificate problem, an unknown host, a refused connection or
// a silent host (waiting again would only wait as long again); yes after a
// reset, an early end of data or a network time-out.
bool Transient(const base::Error& err);
// Whether the error is a time-out (a network time-out, a silence or a
// deadline).
bool IsTimeout(const base::Error& err);
// Whether the host could not be reached in time, or nothing moved on the
// connection for too long. One such silence ends a command.
bool IsSilence(const base::Error& err);

// The port a URL reaches: its own, else "443" for https and "80" for
// anything else.
std::string EffectivePort(const base::url::URL& u);

// Same scheme (ignoring case), host name (ignoring case, port and brackets
// removed) and effective port.
bool SameOrigin(const base::url::URL& a, const base::url::URL& b);

}  // namespace tav::httpx
