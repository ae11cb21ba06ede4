/*
 * Builds NetError values and sorts failures into the groups the retry and download code act on:
 * retryable (Transient), time-outs (IsTimeout) and silences (IsSilence). Each test reads the error
 * through base::Is and base::As, so a sentinel or NetError wrapped inside another error still
 * counts. MetPlainHTTP scans a TLS error text, lower-cased, for phrases of a reply that is not
 * TLS. EffectivePort and SameOrigin compare where two URLs lead.
 */
#include "httpx/errors.h"

#include "base/context.h"
#include "base/strings.h"

namespace tav::httpx {

base::Error NewNetError(NetErrorKind kind, std::string message) {
  return base::Error(std::make_shared<NetError>(kind, std::move(message)));
}

bool Transient(const base::Error& err) {
  // An empty error, a cancellation or a deadline is never retried, whatever NetError kind lies
  // below it.
  if (!err || base::Is(err, base::ErrCanceled)) return false;
  if (base::Is(err, base::ErrDeadlineExceeded)) return false;
  auto net = base::As<NetError>(err);
  if (!net) return false;
  switch (net->Kind()) {
    case NetErrorKind::kReset:
    case NetErrorKind::kEOF:
    case NetErrorKind::kUnexpectedEOF:
    case NetErrorKind::kTimeout: return true;
    default: return false;
  }
}

bool IsTimeout(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return true;
  auto net = base::As<NetError>(err);
  // A silence counts as a time-out here, though Transient does not retry it.
  return net && (net->Kind() == NetErrorKind::kTimeout || net->Kind() == NetErrorKind::kSilence);
}

bool MetPlainHTTP(std::string_view tls_error) {
  std::string lower = base::ToLower(tls_error);
  for (std::string_view sign : {"wrong version number", "packet length", "record layer failure"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool IsSilence(const base::Error& err) {
  auto net = base::As<NetError>(err);
  return net && net->Kind() == NetErrorKind::kSilence;
}

std::string EffectivePort(const base::url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return base::EqualFold(u.scheme, "https") ? "443" : "80";
}

bool SameOrigin(const base::url::URL& a, const base::url::URL& b) {
  // The origin follows from the scheme and the host alone: the same texts
  // are the same origin (the usual case, a request to the API URL itself).
  if (a.scheme == b.scheme && a.host == b.host) return true;
  return base::EqualFold(a.scheme, b.scheme) && base::EqualFold(a.Hostname(), b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

}  // namespace tav::httpx
