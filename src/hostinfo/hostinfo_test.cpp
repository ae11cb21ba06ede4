/*
 * Table-driven checks of the hostinfo functions: each case runs user-typed text through Parse and
 * compares the fields and the key, or the exact error text. The Derive cases parse their host
 * first, so they cover Parse as well. Classify and NeedsProbe are checked against hosted names,
 * near misses and unparsable text.
 */
#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>

namespace tav::hostinfo {
namespace {

// Cases are filled in by position (text, scheme, hostname, port, key), so the field order must
// stay as it is; success cases leave error empty.
struct ParseCase {
  std::string text;
  std::string scheme, hostname, port, key;  // expected on success
  std::string error;                        // expected failure text
};

TEST(Parse, AcceptsNamesPortsSchemesAndIPv6) {
  // These cover trimming, case folding, dropping the trailing dot, IPv6 brackets removed from
  // Hostname but put back in the key, and the port bounds 1 and 65535.
  const ParseCase cases[] = {
      {"Registry.Example.", "", "registry.example", "", "registry.example"},
      {"  registry.example  ", "", "registry.example", "", "registry.example"},
      {"registry.example:8443", "", "registry.example", "8443", "registry.example:8443"},
      {"https://Registry.Example:8443/", "https", "registry.example", "8443", "registry.example:8443"},
      {"HTTP://registry.example", "http", "registry.example", "", "registry.example"},
      {"[::1]:8080", "", "::1", "8080", "[::1]:8080"},
      {"http://[FE80::1]", "http", "fe80::1", "", "[fe80::1]"},
      {"127.0.0.1:65535", "", "127.0.0.1", "65535", "127.0.0.1:65535"},
      {"host:1", "", "host", "1", "host:1"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.text);
    // ASSERT stops at the first failing case, since the checks after it dereference t.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Scheme, c.scheme) << c.text;
    EXPECT_EQ(t->Hostname, c.hostname) << c.text;
    EXPECT_EQ(t->Port, c.port) << c.text;
    EXPECT_EQ(t->Host(), c.key) << c.text;
  }
}

TEST(Parse, RefusesWithTheRightMessage) {
  const std::string kPath = "the host must be a name with an optional scheme and port, without a path or query";
  const std::string kPort = "the host port must be between 1 and 65535";
  const std::string kInvalid = "the host is not a valid host name or URL";
  // Where one text has several faults, the order of checks in Parse picks the message:
  // "registry.example:http" fails in the URL parser (kInvalid) before any range check, the
  // percent-encoded zone decodes to a "%" and is refused, and "." loses its dot and has no name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the host is empty"},
      {" \t ", "the host is empty"},
      {"https://registry.example/api", kPath},
      {"registry.example?x=1", kPath},
      {"registry.example?", kPath},
      {"registry.example#top", kPath},
      {"ftp://registry.example", "the host scheme must be http or https"},
      {"https://alice@registry.example", "the host must not contain credentials; pass the token separately"},
      {"alice:secret@registry.example", "the host must not contain credentials; pass the token separately"},
      {"registry.example:0", kPort},
      {"registry.example:65536", kPort},
      {"registry.example:99999999999999999999999", kPort},
      {"registry.example:http", kInvalid},
      {"registry example", kInvalid},
      {"[fe80::1%25eth0]:8080", kInvalid},
      {"https://", "the host has no name"},
      {".", "the host has no name"},
  };
  for (const auto& [text, message] : cases) {
    auto t = Parse(text);
    // gtest evaluates the streamed message only when the assertion fails, that is, only when t is
    // ok, so t->Host() is reached only then.
    ASSERT_FALSE(t.ok()) << text << " parsed as " << t->Host();
    EXPECT_EQ(t.error().Message(), message) << text;
  }
}

TEST(ParseProduct, NormalisesAndRefuses) {
  EXPECT_EQ(*ParseProduct(" Cloud "), "cloud");
  EXPECT_EQ(*ParseProduct("OS"), "os");
  EXPECT_EQ(*ParseProduct(""), "");
  EXPECT_EQ(*ParseProduct("  "), "");
  auto bad = ParseProduct("Server");
  ASSERT_FALSE(bad.ok());
  // The message quotes the text as given, in its original case.
  EXPECT_EQ(bad.error().Message(), "unknown product \"Server\": use os or cloud");
}

// The upper-case name shows that matching ignores case. The near-miss name shows a shared suffix
// is not enough. NeedsProbe is false for a hosted URL with a port and for an unparsable scheme.
TEST(Classify, HostedNamesAreCloudAndOthersNeedAProbe) {
  EXPECT_EQ(Classify("tavrin.cloud"), kCloud);
  EXPECT_EQ(Classify("API.Tavrin.Cloud"), kCloud);
  EXPECT_EQ(Classify("registry.dev.tavrin.cloud"), kCloud);
  EXPECT_EQ(Classify("registry.example"), kOS);
  EXPECT_EQ(Classify("evil-tavrin.cloud"), kOS);
  EXPECT_FALSE(NeedsProbe("https://api.tavrin.cloud:443"));
  EXPECT_TRUE(NeedsProbe("registry.example:8443"));
  EXPECT_FALSE(NeedsProbe("ftp://registry.example"));
}

TEST(Derive, SelfHostedDefaultsAndHostedRecords) {
  struct Case {
    std::string host;
    Product product;
    URLs want;
  };
  // A typed port replaces the API and web default but not the registry port; a typed 9443 makes
  // all three URLs equal. For kCloud the typed scheme and port (http, 81) are dropped, and a name
  // that is not hosted gives three empty strings.
  const Case cases[] = {
      {"registry.example",
       kOS,
       {"https://registry.example:8443", "https://registry.example:9443", "https://registry.example:8443"}},
      {"http://registry.example:7000",
       kOS,
       {"http://registry.example:7000", "http://registry.example:9090", "http://registry.example:7000"}},
      {"http://registry.example",
       kOS,
       {"http://registry.example:8080", "http://registry.example:9090", "http://registry.example:8080"}},
      {"[::1]:8080", kOS, {"https://[::1]:8080", "https://[::1]:9443", "https://[::1]:8080"}},
      {"https://registry.example:9443",
       kOS,
       {"https://registry.example:9443", "https://registry.example:9443", "https://registry.example:9443"}},
      {"http://registry.tavrin.cloud:81",
       kCloud,
       {"https://api.tavrin.cloud", "https://registry.tavrin.cloud", "https://tavrin.cloud"}},
      {"api.dev.tavrin.cloud",
       kCloud,
       {"https://api.dev.tavrin.cloud", "https://registry.dev.tavrin.cloud", "https://dev.tavrin.cloud"}},
      {"registry.example", kCloud, {"", "", ""}},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.host);
    ASSERT_TRUE(t.ok()) << c.host;
    URLs got = Derive(*t, c.product);
    EXPECT_EQ(got.APIURL, c.want.APIURL) << c.host << " " << c.product;
    EXPECT_EQ(got.RegistryURL, c.want.RegistryURL) << c.host << " " << c.product;
    EXPECT_EQ(got.WebURL, c.want.WebURL) << c.host << " " << c.product;
  }
}

TEST(IsLoopback, NamesAndAddresses) {
  for (const char* yes : {"localhost", "LOCALHOST.", "127.0.0.1", "127.255.3.4", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(yes)) << yes;
  }
  for (const char* no : {"localhost.example", "localhost..", "10.0.0.1", "128.0.0.1", "::2", "", "example.com"}) {
    EXPECT_FALSE(IsLoopback(no)) << no;
  }
}

}  // namespace
}  // namespace tav::hostinfo
