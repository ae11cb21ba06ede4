#include "httpx/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "errs/errs.h"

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

// A value that is not a proxy we can speak to is a usage error naming the
// variable it came from; it never becomes an http proxy on a made-up host
// (such as "ftp" or "http"), and its password is never quoted.
TEST(HttpxProxyFromEnvironment, UnusableValuesAreErrorsNamingTheVariable) {
  auto err = [](const std::string& var, const std::string& why) {
    return "error: " + var + " is not a usable proxy URL: " + why + "; set it to http://host:port or unset it";
  };
  const std::string ftp = "the scheme \"ftp\" is not supported (use http, https or socks5)";
  struct {
    const char* name;
    Env env;
    std::string url, want;
  } cases[] = {
      {"other scheme", {{"HTTP_PROXY", "ftp://u:pa55word@127.0.0.1:1"}}, "http://h.example/", err("HTTP_PROXY", ftp)},
      {"lower-case variable named as set",
       {{"https_proxy", "gopher://127.0.0.1:70"}},
       "https://h.example/",
       err("https_proxy", "the scheme \"gopher\" is not supported (use http, https or socks5)")},
      {"no host after the scheme",
       {{"HTTP_PROXY", "http:/proxy.example:3128"}},
       "http://h.example/",
       err("HTTP_PROXY", "it names no host")},
      {"empty authority", {{"HTTPS_PROXY", "https://"}}, "https://h.example/", err("HTTPS_PROXY", "it names no host")},
      {"socks5 without host",
       {{"HTTPS_PROXY", "socks5://:1080"}},
       "https://h.example/",
       err("HTTPS_PROXY", "it names no host")},
      {"bad port without scheme",
       {{"HTTP_PROXY", "proxy.example:notaport"}},
       "http://h.example/",
       err("HTTP_PROXY", "it cannot be parsed")},
      {"reported even for loopback",
       {{"HTTP_PROXY", "ftp://127.0.0.1:1"}},
       "http://127.0.0.1:8080/",
       err("HTTP_PROXY", ftp)},
      {"scheme with odd characters is not quoted",
       {{"HTTP_PROXY", "\x1b[2J://h:1"}},
       "http://h.example/",
       err("HTTP_PROXY", "the scheme is not supported (use http, https or socks5)")},
      {"the other variable is not consulted", {{"HTTP_PROXY", "ftp://127.0.0.1:1"}}, "https://h.example/", "direct"},
      {"socks5h accepted",
       {{"HTTPS_PROXY", "socks5h://s.example:1080"}},
       "https://h.example/",
       "socks5h://s.example:1080"},
  };
  for (const auto& c : cases) {
    std::string got = ProxyOf(c.env, c.url);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.find("pa55word"), std::string::npos) << c.name;
  }
}

TEST(HttpxProxyFromEnvironment, UnusableValueIsAUsageError) {
  ProxyConfig cfg = ProxyConfig::FromEnvironment(
      [](const std::string& k) { return k == "HTTP_PROXY" ? std::string("ftp://127.0.0.1:1") : std::string(); });
  auto p = cfg.ProxyForURL(*base::url::Parse("http://h.example/"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(errs::ExitCode(p.error()), 2);
}

}  // namespace
}  // namespace tav::httpx
