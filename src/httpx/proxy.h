// Proxies chosen from the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (upper case first, then lower case). Requests to localhost and loopback
// addresses never go through a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/url.h"

namespace tav::httpx {

struct Request;

// The proxy for a request; nullopt sends it directly.
using ProxyFunc = std::function<base::Result<std::optional<base::url::URL>>(const Request&)>;
using GetenvFunc = std::function<std::string(const std::string&)>;

// The proxy settings as read from the variables.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // The variables the two proxies came from, for error messages.
  std::string HTTPProxyName = "HTTP_PROXY";
  std::string HTTPSProxyName = "HTTPS_PROXY";
  bool CGI = false;  // REQUEST_METHOD is set: HTTP_PROXY is not trusted

  static ProxyConfig FromEnvironment(const GetenvFunc& getenv);
  // The proxy for a URL; a usage error naming the variable when the proxy
  // that applies is not a usable URL (a scheme other than http, https,
  // socks5 or socks5h, no host); an error for a plain-http request in a CGI
  // environment with a proxy set.
  base::Result<std::optional<base::url::URL>> ProxyForURL(const base::url::URL& url) const;
  ProxyFunc Func() const;
};

// ProxyConfig::FromEnvironment(getenv).Func(); getenv null reads the process
// environment.
ProxyFunc ProxyFromEnvironment(const GetenvFunc& getenv = nullptr);

}  // namespace tav::httpx
