/*
 * Decides, per request URL, which proxy to use from HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
 * FromEnvironment reads the variables, upper-case name first. Parse turns them into one shared
 * Parsed: each proxy URL or the error that makes it unusable, plus the NO_PROXY entries split into
 * IP and domain matchers. ProxyFor picks the setting by scheme and reports a broken one. It then
 * sends loopback, localhost and NO_PROXY matches direct. Func parses once and captures the result,
 * while ProxyForURL parses again on each call.
 */
#include "httpx/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httpx/client.h"
#include "httpx/errors.h"

namespace tav::httpx {

namespace {

// An address in its 16-byte form; IPv4 addresses are IPv4-mapped.
struct IP {
  // Bytes in network order; an IPv4 address sits in the last four, after ten zero bytes and two
  // 0xff bytes.
  std::array<uint8_t, 16> b{};
  bool v4 = false;  // an IPv4 address (or IPv4-mapped IPv6)

  bool Loopback() const {
    // Any 127.x.x.x is loopback for IPv4, but only ::1 for IPv6.
    if (v4) return b[12] == 127;
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b == kLoop;
  }
};

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(kMapped.begin(), kMapped.end(), ip.b.begin());
    return ip;
  }
  return std::nullopt;
}

// Go's net.SplitHostPort: the port must be there (it may be empty).
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  // The split is at the last colon: [::1]:80 gives ::1 and 80, while a bare ::1 fails because its
  // host part holds a colon.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    h = hp.substr(1, end - 1);
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view p = hp.substr(i + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

struct Matcher {
  enum class Kind { kAll, kCIDR, kIP, kDomain } kind = Kind::kAll;
  IP ip;
  int bits = 0;
  std::string host;  // ".example.com"
  std::string port;
  bool match_host = false;

  bool Match(const std::string& h, const std::string& p, const std::optional<IP>& addr) const {
    switch (kind) {
      case Kind::kAll: return true;
      case Kind::kCIDR: {
        if (!addr || addr->v4 != ip.v4) return false;
        int total = ip.v4 ? bits + 96 : bits;
        for (int i = 0; i < total; ++i) {
          int byte = i / 8, bit = 7 - i % 8;
          if (((addr->b[byte] >> bit) & 1) != ((ip.b[byte] >> bit) & 1)) return false;
        }
        return true;
      }
      case Kind::kIP: return addr && addr->b == ip.b && (port.empty() || port == p);
      case Kind::kDomain:
        // host is stored as .example.com: the suffix test matches a.example.com, and match_host
        // adds example.com itself.
        if (base::HasSuffix(h, host) || (match_host && h == host.substr(1))) return port.empty() || port == p;
        return false;
    }
    return false;
  }
};

// A proxy variable as read: no proxy, a proxy, or the reason it is unusable.
struct ProxySetting {
  std::optional<base::url::URL> url;
  base::Error err;
};

struct Parsed {
  ProxySetting http_proxy, https_proxy;
  std::vector<Matcher> ip_matchers, domain_matchers;
  bool cgi = false;
};

bool ProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// The value of the variable name. A value with a scheme must name one we
// speak; a value without one ("proxy.example:3128") is a plain-http proxy.
// Either way it must name a host. The value itself is never quoted in an
// error: it may hold a password.
ProxySetting ParseProxy(const std::string& name, const std::string& value) {
  ProxySetting out;
  if (value.empty()) return out;
  auto fail = [&](const std::string& why) {
    out.err = errs::Usagef("%s is not a usable proxy URL: %s; set it to http://host:port or unset it", name, why);
    return out;
  };
  std::string text = value;
  auto u = base::url::Parse(text);
  std::size_t sep = value.find("://");
  bool has_scheme = sep != std::string::npos || (u.ok() && ProxyScheme(u->scheme));
  if (has_scheme) {
    // When parsing failed, the scheme is the text before ://, lower-cased.
    std::string scheme = u.ok() ? u->scheme : base::ToLower(value.substr(0, sep));
    if (!ProxyScheme(scheme)) {
      // The scheme is quoted only when it is short and made of scheme characters, so no other part
      // of the value reaches the message.
      bool printable = !scheme.empty() && scheme.size() <= 32 &&
                       scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
      return fail(printable ? base::Sprintf("the scheme %q is not supported (use http, https or socks5)", scheme)
                            : std::string("the scheme is not supported (use http, https or socks5)"));
    }
  } else {
    text = "http://" + value;
    u = base::url::Parse(text);
  }
  if (!u.ok()) return fail("it cannot be parsed");
  if (u->Hostname().empty()) return fail("it names no host");
  out.url = *u;
  return out;
}

std::vector<Matcher> NoProxyMatchers(const std::string& no_proxy, std::vector<Matcher>* ip_matchers) {
  std::vector<Matcher> domains;
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    std::string p = base::ToLower(base::TrimSpace(raw));
    if (p.empty()) continue;
    // A star throws away the entries gathered so far and leaves one match-all in each list.
    if (p == "*") {
      ip_matchers->assign(1, Matcher{});
      domains.assign(1, Matcher{});
      return domains;
    }
    // A network: 10.0.0.0/8, fd00::/8.
    if (std::size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(p.substr(0, slash));
      std::string len = p.substr(slash + 1);
      // The prefix length must be one to three digits and at most 32 for IPv4 or 128 for IPv6, the
      // family told by a colon in the entry; otherwise the entry falls through to the host and
      // port parse.
      bool digits = !len.empty() && len.size() <= 3 && len.find_first_not_of("0123456789") == std::string::npos;
      if (ip && digits) {
        int bits = std::atoi(len.c_str());
        int max = p.find(':') == std::string::npos ? 32 : 128;
        if (bits <= max) {
          Matcher m;
          m.kind = Matcher::Kind::kCIDR;
          m.ip = *ip;
          m.ip.v4 = max == 32;
          m.bits = bits;
          ip_matchers->push_back(m);
          continue;
        }
      }
    }
    std::string phost, pport;
    if (SplitHostPort(p, &phost, &pport)) {
      // An entry like :8080 names no host and is skipped.
      if (phost.empty()) continue;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      // With no port, or for a bare IPv6 address, the whole entry is the host.
      phost = p;
      pport.clear();
    }
    if (auto ip = ParseIP(phost)) {
      Matcher m;
      m.kind = Matcher::Kind::kIP;
      m.ip = *ip;
      m.port = pport;
      ip_matchers->push_back(m);
      continue;
    }
    if (phost.empty()) continue;
    // example.com (itself and below), .example.com and *.example.com (below only).
    if (base::HasPrefix(phost, "*.")) phost = phost.substr(1);
    Matcher m;
    m.kind = Matcher::Kind::kDomain;
    if (phost.front() != '.') {
      m.match_host = true;
      phost = "." + phost;
    }
    m.host = phost;
    m.port = pport;
    domains.push_back(m);
  }
  return domains;
}

std::shared_ptr<const Parsed> Parse(const ProxyConfig& cfg) {
  auto p = std::make_shared<Parsed>();
  p->http_proxy = ParseProxy(cfg.HTTPProxyName, cfg.HTTPProxy);
  p->https_proxy = ParseProxy(cfg.HTTPSProxyName, cfg.HTTPSProxy);
  // Proxy errors are kept in the result rather than returned, so each request meets its own in
  // ProxyFor.
  p->domain_matchers = NoProxyMatchers(cfg.NoProxy, &p->ip_matchers);
  p->cgi = cfg.CGI;
  return p;
}

bool UseProxy(const Parsed& p, const std::string& raw_host, const std::string& port) {
  // localhost and loopback addresses go direct before any NO_PROXY entry is checked.
  if (base::EqualFold(raw_host, "localhost")) return false;
  auto ip = ParseIP(raw_host);
  if (ip && ip->Loopback()) return false;
  // The host is lower-cased because the matchers were built from lower-cased entries; IP matchers
  // are tried only for a literal address.
  std::string host = base::ToLower(base::TrimSpace(raw_host));
  if (ip) {
    for (const auto& m : p.ip_matchers) {
      if (m.Match(host, port, ip)) return false;
    }
  }
  for (const auto& m : p.domain_matchers) {
    if (m.Match(host, port, ip)) return false;
  }
  return true;
}

base::Result<std::optional<base::url::URL>> ProxyFor(const Parsed& p, const base::url::URL& u) {
  const ProxySetting* setting = nullptr;
  std::string scheme = base::ToLower(u.scheme);
  if (scheme == "https") {
    setting = &p.https_proxy;
  } else if (scheme == "http") {
    setting = &p.http_proxy;
    // Under CGI, an http URL refuses any set or broken HTTP_PROXY outright; HTTPS_PROXY is not
    // affected.
    if ((setting->url || setting->err) && p.cgi) {
      return base::Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  // Schemes other than http and https get no proxy.
  if (!setting) return std::optional<base::url::URL>();
  // A broken setting is reported wherever it would apply, even for a host
  // that would go direct: it is a mistake to fix, not to work around.
  if (setting->err) return setting->err;
  const std::optional<base::url::URL>* proxy = &setting->url;
  if (!proxy->has_value()) return std::optional<base::url::URL>();
  if (!UseProxy(p, u.Hostname(), EffectivePort(u))) return std::optional<base::url::URL>();
  return *proxy;
}

std::string Getenv(const GetenvFunc& getenv, const std::string& name) {
  // An injected getenv replaces the process environment; an unset variable and an empty one both
  // come back as an empty string.
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// The value of upper, else of lower; *used names the variable it came from.
std::string GetenvAny(const GetenvFunc& getenv, const std::string& upper, const std::string& lower,
                      std::string* used = nullptr) {
  std::string v = Getenv(getenv, upper);
  if (!v.empty()) {
    if (used) *used = upper;
    return v;
  }
  v = Getenv(getenv, lower);
  // With neither variable set, used still names the upper-case one.
  if (used) *used = v.empty() ? upper : lower;
  return v;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const GetenvFunc& getenv) {
  ProxyConfig cfg;
  cfg.HTTPProxy = GetenvAny(getenv, "HTTP_PROXY", "http_proxy", &cfg.HTTPProxyName);
  cfg.HTTPSProxy = GetenvAny(getenv, "HTTPS_PROXY", "https_proxy", &cfg.HTTPSProxyName);
  cfg.NoProxy = GetenvAny(getenv, "NO_PROXY", "no_proxy");
  // Any non-empty REQUEST_METHOD marks a CGI environment.
  cfg.CGI = !Getenv(getenv, "REQUEST_METHOD").empty();
  return cfg;
}

base::Result<std::optional<base::url::URL>> ProxyConfig::ProxyForURL(const base::url::URL& url) const {
  // Parses the configuration again on every call.
  return ProxyFor(*Parse(*this), url);
}

ProxyFunc ProxyConfig::Func() const {
  auto parsed = Parse(*this);
  // The function shares one parse, so later changes to the ProxyConfig do not reach it.
  return [parsed](const Request& req) { return ProxyFor(*parsed, req.URL); };
}

ProxyFunc ProxyFromEnvironment(const GetenvFunc& getenv) { return ProxyConfig::FromEnvironment(getenv).Func(); }

}  // namespace tav::httpx
