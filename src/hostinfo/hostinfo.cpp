/*
 * Turns a host argument as a user types it into a Target, classifies host names as hosted or
 * self-hosted, derives the three base URLs of a host and recognises loopback hosts. Parse puts the
 * text into URL form before checking it, and it stores IPv6 names without brackets; Target::Host
 * and Derive both add the brackets back through Bracketed. IsHosted, Classify and the kCloud
 * branch of Derive all lower-case the name and ask FindHosted, so the hosted table alone decides
 * which names are the hosted service's.
 */
#include "hostinfo/hostinfo.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "hostinfo/hosted.h"

namespace tav::hostinfo {

namespace {

// The host name in brackets when it holds a colon (an IPv6 address).
std::string Bracketed(const std::string& name) { return name.find(':') != std::string::npos ? "[" + name + "]" : name; }

}  // namespace

// The key keeps the port apart from the name, so "host" and "host:443" are different keys;
// Hostname "::1" with Port "8080" gives "[::1]:8080".
std::string Target::Host() const {
  std::string host = Bracketed(Hostname);
  if (!Port.empty()) host += ":" + Port;
  return host;
}

base::Result<Target> Parse(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return base::Error::New("the host is empty");
  // A leading "//" makes the URL parser read the text as host and port, so "registry.example:8443"
  // becomes "//registry.example:8443".
  if (s.find("://") == std::string::npos) s = "//" + s;

  auto parsed = base::url::Parse(s);
  if (!parsed.ok()) return base::Error::New("the host is not a valid host name or URL");
  const base::url::URL& u = *parsed;
  if (u.user) return base::Error::New("the host must not contain credentials; pass the token separately");
  // force_query catches a bare trailing "?" with nothing after it, which an empty raw_query alone
  // would let through.
  if (!u.raw_query.empty() || u.force_query || !u.fragment.empty() || !u.opaque.empty() ||
      !(u.path.empty() || u.path == "/")) {
    return base::Error::New("the host must be a name with an optional scheme and port, without a path or query");
  }
  // No scheme at all is allowed here; Derive later treats it as https.
  if (!u.scheme.empty() && u.scheme != "http" && u.scheme != "https") {
    return base::Error::New("the host scheme must be http or https");
  }

  // One trailing dot is dropped, so "Registry.Example." gives "registry.example", while "." ends
  // up empty and is refused below.
  std::string name = base::ToLower(u.Hostname());
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return base::Error::New("the host has no name");
  // An IPv6 zone ("fe80::1%eth0") names an interface of this machine, not a
  // host: it cannot be a profile key, nor part of a derived URL.
  if (name.find('%') != std::string::npos) return base::Error::New("the host is not a valid host name or URL");

  std::string port = u.Port();
  if (!port.empty()) {
    // Digits only (the URL parser checked); stop counting past the range.
    unsigned value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) break;
    }
    bool in_range = value >= 1 && value <= 65535;
    if (!in_range) return base::Error::New("the host port must be between 1 and 65535");
  }
  return Target{u.scheme, name, port};
}

base::Result<Product> ParseProduct(std::string_view text) {
  std::string p = base::ToLower(base::TrimSpace(text));
  // Empty input is accepted and means unknown; " Cloud " becomes "cloud". The error quotes the
  // text as given, before trimming.
  if (p.empty() || p == kOS || p == kCloud) return p;
  return base::Errorf("unknown product %q: use os or cloud", text);
}

// FindHosted matches whole lower-case names only, so a name that merely ends with a hosted name is
// not hosted.
bool IsHosted(std::string_view host_name) { return FindHosted(base::ToLower(host_name)) != nullptr; }

Product Classify(std::string_view host_name) { return IsHosted(host_name) ? kCloud : kOS; }

bool NeedsProbe(std::string_view text) {
  auto t = Parse(text);
  // False both for text that does not parse and for a hosted name, which needs no asking.
  return t.ok() && Classify(t->Hostname) == kOS;
}

URLs Derive(const Target& target, const Product& product) {
  if (product == kCloud) {
    const URLs* hosted = FindHosted(base::ToLower(target.Hostname));
    return hosted ? *hosted : URLs{};
  }
  const bool http = target.Scheme == "http";
  const std::string scheme = http ? "http" : "https";
  const std::string port = !target.Port.empty() ? target.Port : (http ? "8080" : "8443");
  // The registry port never follows the typed port; it depends on the scheme alone.
  const std::string registry_port = http ? "9090" : "9443";
  const std::string host = Bracketed(target.Hostname);
  const std::string base = scheme + "://" + host + ":";
  return URLs{base + port, base + registry_port, base + port};
}

bool IsLoopback(std::string_view host_name) {
  // inet_pton needs a NUL-terminated text, hence the copy. "localhost.." is not loopback: only one
  // trailing dot is allowed.
  std::string name(host_name);
  if (base::EqualFold(name, "localhost") || base::EqualFold(name, "localhost.")) return true;
  // Sixteen bytes fit an IPv6 address; an IPv4 address uses the first four.
  unsigned char addr[16];
  if (inet_pton(AF_INET, name.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its IPv4 part, whose first byte sits at
    // index 12.
    if (std::memcmp(addr, kMapped, 12) == 0) return addr[12] == 127;
    return std::memcmp(addr, kLoopback, 16) == 0;
  }
  return false;
}

}  // namespace tav::hostinfo
