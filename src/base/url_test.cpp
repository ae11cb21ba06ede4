#include "base/url.h"

#include <gtest/gtest.h>

namespace tav::base::url {
namespace {

TEST(Parse, Components) {
  auto u = Parse("HTTPS://user:p%40ss@Tavrin.Example:8443/api/a%2Fb/c?page=1&size=2#frag");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Tavrin.Example:8443");
  EXPECT_EQ(u->Hostname(), "Tavrin.Example");
  EXPECT_EQ(u->Port(), "8443");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->path, "/api/a/b/c");
  EXPECT_EQ(u->raw_path, "/api/a%2Fb/c");
  EXPECT_EQ(u->EscapedPath(), "/api/a%2Fb/c");
  EXPECT_EQ(u->raw_query, "page=1&size=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:p%40ss@Tavrin.Example:8443/api/a%2Fb/c?page=1&size=2#frag");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@Tavrin.Example:8443/api/a%2Fb/c?page=1&size=2#frag");
  EXPECT_EQ(u->RequestURI(), "/api/a%2Fb/c?page=1&size=2");
}

TEST(Parse, IPv6AndZones) {
  auto u = Parse("http://[fe80::1%25eth0]:8080/x");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->host, "[fe80::1%eth0]:8080");
  EXPECT_EQ(u->Hostname(), "fe80::1%eth0");
  EXPECT_EQ(u->Port(), "8080");
  auto v = Parse("http://[::1]/");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Hostname(), "::1");
  EXPECT_EQ(v->Port(), "");
}

// The sub-delimiters are allowed unescaped in userinfo, host and path: a URL
// that carries them parses, and its path is written back as it came.
TEST(Parse, SubDelimitersStandUnescaped) {
  for (char c : std::string("!$&'()*+,;=")) {
    std::string d(1, c);
    std::string raw = "http://u" + d + "v:p" + d + "w@h" + d + "x/p" + d + "q";
    auto u = Parse(raw);
    ASSERT_TRUE(u.ok()) << raw << ": " << u.error().Message();
    EXPECT_EQ(u->user->username, "u" + d + "v") << raw;
    EXPECT_EQ(u->host, "h" + d + "x") << raw;
    EXPECT_EQ(u->EscapedPath(), "/p" + d + "q") << raw;
  }
}

TEST(Parse, GoErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"a:b/c:d", ""},
      {"1:2", R"(parse "1:2": first path segment in URL cannot contain colon)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    if (*c.want == 0) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(Escape, QueryAndPathForms) {
  EXPECT_EQ(QueryEscape("a b/c?&=+"), "a+b%2Fc%3F%26%3D%2B");
  EXPECT_EQ(PathEscape("a b/c?&=+"), "a%20b%2Fc%3F&=+");
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FALSE(PathUnescape("%2").ok());
}

TEST(ResolveReference, RFC3986Examples) {
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"https://other/x", "https://other/x"},
      {"", "http://a/b/c/d;p?q"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& c : cases) {
    auto r = base->Parse(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

TEST(Values, EncodeSortsKeys) {
  Values v;
  v.Add("size", "100");
  v.Add("page", "0");
  v.Add("sort", "name,asc");
  v.Add("sort", "a b");
  EXPECT_EQ(v.Encode(), "page=0&size=100&sort=name%2Casc&sort=a+b");
  auto q = ParseQuery("a=1&a=2&b=%zz");
  EXPECT_FALSE(q.ok());
  auto u = Parse("http://h/?x=1&y=a+b");
  EXPECT_EQ(u->Query().Get("y"), "a b");
}

}  // namespace
}  // namespace tav::base::url
