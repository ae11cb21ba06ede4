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
#include "httpx/client.h"

namespace tav::httpx {

namespace {

// An address in its 16-byte form; IPv4 addresses are IPv4-mapped.
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;  // an IPv4 address (or IPv4-mapped IPv6)

  bool Loopback() const {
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
        if (base::HasSuffix(h, host) || (match_host && h == host.substr(1))) return port.empty() || port == p;
        return false;
    }
    return false;
  }
};

struct Parsed {
  std::optional<base::url::URL> http_proxy, https_proxy;
  std::vector<Matcher> ip_matchers, domain_matchers;
  bool cgi = false;
};

std::optional<base::url::URL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto allowed = [](const base::url::URL& u) {
    return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5" || u.scheme == "socks5h";
  };
  auto u = base::url::Parse(value);
  if (u.ok() && allowed(*u)) return *u;
  // "proxy.example:3128" and the like: read it as a plain-http proxy.
  auto retry = base::url::Parse("http://" + value);
  if (retry.ok()) return *retry;
  return std::nullopt;
}

std::vector<Matcher> NoProxyMatchers(const std::string& no_proxy, std::vector<Matcher>* ip_matchers) {
  std::vector<Matcher> domains;
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    std::string p = base::ToLower(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      ip_matchers->assign(1, Matcher{});
      domains.assign(1, Matcher{});
      return domains;
    }
    // A network: 10.0.0.0/8, fd00::/8.
    if (std::size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(p.substr(0, slash));
      std::string len = p.substr(slash + 1);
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
      if (phost.empty()) continue;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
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
  p->http_proxy = ParseProxy(cfg.HTTPProxy);
  p->https_proxy = ParseProxy(cfg.HTTPSProxy);
  p->domain_matchers = NoProxyMatchers(cfg.NoProxy, &p->ip_matchers);
  p->cgi = cfg.CGI;
  return p;
}

bool UseProxy(const Parsed& p, const std::string& raw_host, const std::string& port) {
  if (base::EqualFold(raw_host, "localhost")) return false;
  auto ip = ParseIP(raw_host);
  if (ip && ip->Loopback()) return false;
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
  const std::optional<base::url::URL>* proxy = nullptr;
  std::string scheme = base::ToLower(u.scheme);
  if (scheme == "https") {
    proxy = &p.https_proxy;
  } else if (scheme == "http") {
    proxy = &p.http_proxy;
    if (proxy->has_value() && p.cgi) {
      return base::Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!proxy || !proxy->has_value()) return std::optional<base::url::URL>();
  std::string port = u.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!UseProxy(p, u.Hostname(), port)) return std::optional<base::url::URL>();
  return *proxy;
}

std::string Getenv(const GetenvFunc& getenv, const std::string& name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string GetenvAny(const GetenvFunc& getenv, const std::string& upper, const std::string& lower) {
  std::string v = Getenv(getenv, upper);
  return v.empty() ? Getenv(getenv, lower) : v;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const GetenvFunc& getenv) {
  ProxyConfig cfg;
  cfg.HTTPProxy = GetenvAny(getenv, "HTTP_PROXY", "http_proxy");
  cfg.HTTPSProxy = GetenvAny(getenv, "HTTPS_PROXY", "https_proxy");
  cfg.NoProxy = GetenvAny(getenv, "NO_PROXY", "no_proxy");
  cfg.CGI = !Getenv(getenv, "REQUEST_METHOD").empty();
  return cfg;
}

base::Result<std::optional<base::url::URL>> ProxyConfig::ProxyForURL(const base::url::URL& url) const {
  return ProxyFor(*Parse(*this), url);
}

ProxyFunc ProxyConfig::Func() const {
  auto parsed = Parse(*this);
  return [parsed](const Request& req) { return ProxyFor(*parsed, req.URL); };
}

ProxyFunc ProxyFromEnvironment(const GetenvFunc& getenv) { return ProxyConfig::FromEnvironment(getenv).Func(); }

}  // namespace tav::httpx
