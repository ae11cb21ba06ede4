#include "httpx/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tav::httpx {
namespace {

using Env = std::map<std::string, std::string>;

std::string ProxyOf(const Env& env, const std::string& url) {
  ProxyConfig cfg = ProxyConfig::FromEnvironment([&](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  });
  auto u = base::url::Parse(url);
  EXPECT_TRUE(u.ok()) << url;
  auto p = cfg.ProxyForURL(*u);
  if (!p.ok()) return "error: " + p.error().Message();
  return p->has_value() ? (*p)->String() : "direct";
}

TEST(HttpxProxyFromEnvironment, Table) {
  const std::string p = "http://proxy.example:3128";
  struct {
    const char* name;
    Env env;
    std::string url, want;
  } cases[] = {
      {"http proxy", {{"HTTP_PROXY", p}}, "http://h.example/x", p},
      {"lower-case name", {{"http_proxy", p}}, "http://h.example/x", p},
      {"upper case wins", {{"HTTP_PROXY", p}, {"http_proxy", "http://other:1"}}, "http://h.example/", p},
      {"https uses HTTPS_PROXY only", {{"HTTP_PROXY", p}}, "https://h.example/", "direct"},
      {"https proxy", {{"HTTPS_PROXY", "https://sp.example:8443"}}, "https://h.example/", "https://sp.example:8443"},
      {"no scheme means http", {{"HTTP_PROXY", "proxy.example:3128"}}, "http://h.example/", p},
      {"socks5", {{"HTTPS_PROXY", "socks5://s.example:1080"}}, "https://h.example/", "socks5://s.example:1080"},
      {"localhost never", {{"HTTP_PROXY", p}}, "http://localhost:8080/", "direct"},
      {"loopback v4 never", {{"HTTP_PROXY", p}}, "http://127.5.5.5/", "direct"},
      {"loopback v6 never", {{"HTTP_PROXY", p}}, "http://[::1]:80/", "direct"},
      {"no_proxy domain and below",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}},
       "http://a.example.com/",
       "direct"},
      {"no_proxy domain itself", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http://example.com/", "direct"},
      {"no_proxy is no substring match", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", p},
      {"no_proxy leading dot: below only", {{"HTTP_PROXY", p}, {"NO_PROXY", ".example.com"}}, "http://example.com/", p},
      {"no_proxy star-dot", {{"HTTP_PROXY", p}, {"NO_PROXY", "*.example.com"}}, "http://a.b.example.com/", "direct"},
      {"no_proxy with port, other port",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com/",
       p},
      {"no_proxy with port, that port",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/",
       "direct"},
      {"no_proxy network", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", "direct"},
      {"no_proxy network, outside", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", p},
      {"no_proxy address", {{"HTTP_PROXY", p}, {"NO_PROXY", "192.0.2.5"}}, "http://192.0.2.5:81/", "direct"},
      {"no_proxy v6 address", {{"HTTP_PROXY", p}, {"NO_PROXY", "[2001:db8::1]:443"}}, "http://[2001:db8::1]/", p},
      {"no_proxy star", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "http://h.example/", "direct"},
      {"no_proxy case and blanks",
       {{"HTTP_PROXY", p}, {"no_proxy", " , Example.COM "}},
       "http://EXAMPLE.com/",
       "direct"},
      {"CGI: HTTP_PROXY distrusted",
       {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}},
       "http://h.example/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {"CGI: https unaffected", {{"HTTPS_PROXY", p}, {"REQUEST_METHOD", "GET"}}, "https://h.example/", p},
      {"nothing set", {}, "http://h.example/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyOf(c.env, c.url), c.want) << c.name;
}

}  // namespace
}  // namespace tav::httpx
